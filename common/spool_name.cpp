// The spool-folder name check shared by the replay server and the despooler.
#include "common/spool_name.h"

#include <algorithm>

namespace kvt {

bool IsSafeSpoolName(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '\\' || c == '/' || c == ':' || byte < 0x20 || byte == 0x7F;
  });
}

}  // namespace kvt
