// Placeholder: filled in by the work that owns this file.
#include "despool/settings.h"

namespace kvt {
bool SetDevmode(DespoolJob&, const char*, std::uint32_t) { return false; }
bool WriteSettingsRecord(DespoolJob&, const unsigned char*, std::uint32_t, std::uint32_t*) {
  return false;
}
void ApplySettings(DespoolJob&, const unsigned char*, bool) {}
bool SettingsChanged(const DespoolJob&, const unsigned char*) { return false; }
}  // namespace kvt
