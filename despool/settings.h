// Settings pieces and settings records: applying them to the job, the change test, and the
// settings segments a change in mid-document begins.
#pragma once

#include <cstdint>

#include "despool/job.h"

namespace kvt {

// DrvSplSetDevmode: a settings piece by path; only the low byte of `type` counts.
bool SetDevmode(DespoolJob& job, const char* path, std::uint32_t type);
// DrvSplWritePrinter for a settings record in memory (`count` bytes); sets *taken on success.
bool WriteSettingsRecord(DespoolJob& job, const unsigned char* record, std::uint32_t count,
                         std::uint32_t* taken);
// Applies a 1200-byte body to the job, in full or not.
void ApplySettings(DespoolJob& job, const unsigned char* body, bool inFull);
// Whether `body` differs from the settings in force in any compared field.
bool SettingsChanged(const DespoolJob& job, const unsigned char* body);

}  // namespace kvt
