// The signed-file convention and the settings piece: every piece file and every temporary file
// of the despooler starts with the 16-byte signature; a settings piece follows it with the
// driver's 1200-byte settings body. Little-endian.
//
// A settings piece file:
//   /*    0*/ signature "ORVELPrintDriver" [16]
//   /*   16*/ settings body [1200], body offsets:
//              /* 40*/ copies, signed 16-bit
//              /* 56*/ path of the driver's INI file, NUL-terminated within 260 bytes
//              /*702*/ form-output word, 16-bit (2: form output, no printer or file output)
// The replay server reads the INI path at file byte 72 and the form-output (mode) word at file
// byte 718; a piece shorter than 720 bytes is unreadable to it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvt {

inline constexpr char kPieceSignature[] = "ORVELPrintDriver";  // the NUL is not stored
inline constexpr std::size_t kSignatureSize = 16;
static_assert(sizeof(kPieceSignature) == kSignatureSize + 1);

inline constexpr std::size_t kSettingsBodySize = 1200;
inline constexpr std::size_t kSettingsPieceSize = kSignatureSize + kSettingsBodySize;
inline constexpr std::size_t kBodyCopiesOffset = 40;
inline constexpr std::size_t kBodyIniPathOffset = 56;
inline constexpr std::size_t kBodyFormOutputOffset = 702;

inline constexpr std::size_t kSettingsIniPathOffset = kSignatureSize + kBodyIniPathOffset;
inline constexpr std::size_t kSettingsIniPathSize = 260;
inline constexpr std::size_t kSettingsModeWordOffset = kSignatureSize + kBodyFormOutputOffset;
inline constexpr std::size_t kSettingsPieceMinSize = kSettingsModeWordOffset + 2;
static_assert(kSettingsIniPathOffset == 72 && kSettingsModeWordOffset == 718);

inline constexpr std::uint16_t kModeNoOutput = 2;  // the form-output word that asks for a form

}  // namespace kvt
