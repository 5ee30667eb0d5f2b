// The settings-body writer: makes settings piece files as the driver front end renders them,
// with the fields the replay server and the despooler read and every other byte zero.
//
// A settings piece file:
//   /*    0*/ signature "ORVELPrintDriver" [16]
//   /*   16*/ settings body [1200], body offsets:
//              /* 40*/ copies, signed 16-bit
//              /* 56*/ path of the driver's INI file, NUL-terminated, at most 259 characters
//              /*702*/ form-output word, 16-bit (2 asks for form output)
// 1216 bytes in all; the server reads the INI path at file byte 72 and the form-output word at
// file byte 718.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvt::frontend {

inline constexpr char kPieceSignature[] = "ORVELPrintDriver";  // 16 characters, no NUL stored
inline constexpr std::size_t kSignatureSize = 16;
inline constexpr std::size_t kSettingsBodySize = 1200;
inline constexpr std::size_t kSettingsPieceSize = kSignatureSize + kSettingsBodySize;
inline constexpr std::size_t kBodyCopiesOffset = 40;
inline constexpr std::size_t kBodyIniPathOffset = 56;
inline constexpr std::size_t kBodyFormOutputOffset = 702;
inline constexpr std::size_t kIniPathFieldSize = 260;
inline constexpr std::size_t kPieceIniPathOffset = kSignatureSize + kBodyIniPathOffset;  // 72
inline constexpr std::size_t kPieceFormOutputOffset = kSignatureSize + kBodyFormOutputOffset;  // 718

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
