// The settings-body writer: makes settings piece files as the driver front end renders them,
// with the fields the replay server and the despooler read and every other byte zero.
//
// The layout is in common/settings_piece_layout.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/settings_piece_layout.h"

namespace kvt::frontend {

struct SettingsBody {
  std::string iniPath;              // at most 259 characters
  std::uint16_t formOutput = 0;     // 2: form output
  std::int16_t copies = 1;
};

// The 1216 bytes of a settings piece; empty when the INI path does not fit its field.
std::vector<std::uint8_t> BuildSettingsPiece(const SettingsBody& body);

// Writes a settings piece file (created or replaced). False, with the platform's last error,
// when the INI path does not fit (InvalidArgument) or the file cannot be written.
bool WriteSettingsPiece(const std::string& path, const SettingsBody& body);

}  // namespace kvt::frontend
