// The two fields of a settings piece that the server reads when it opens a job:
//
//   offset  72  260 bytes  the driver's INI path, NUL-terminated
//   offset 718    2 bytes  mode word, little-endian (the settings' form-output word):
//                          2 means the job writes no printer or file output of its own
//
// A piece shorter than 720 bytes, or whose INI path is not terminated within its 260 bytes, is
// unreadable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/settings_piece_layout.h"

namespace kvt::replay {

struct SettingsFields {
  std::string iniPath;
  std::uint16_t modeWord = 0;
};

std::optional<SettingsFields> ReadSettingsFields(std::span<const unsigned char> piece);

}  // namespace kvt::replay
