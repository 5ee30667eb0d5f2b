// The fields of the driver's 1200-byte settings body that the despooler reads, and the framing
// of a settings record given in memory. Offsets from the start of the body; little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_order.h"
#include "common/settings_piece_layout.h"

namespace kvt::body {

inline constexpr std::size_t kModelId = 0;            // u16
inline constexpr std::size_t kCompared12 = 12;        // u32, compared by the change test
inline constexpr std::size_t kCompared16 = 16;        // u32, compared by the change test
inline constexpr std::size_t kOrientation = 36;       // u16, compared
inline constexpr std::size_t kFirstPaperCode = 38;    // u16, compared
inline constexpr std::size_t kCopies = 40;            // s16
inline constexpr std::size_t kSides = 44;             // u16, compared
inline constexpr std::size_t kCollateRequest = 46;    // u16: 1 lets the despooler collate
inline constexpr std::size_t kIniPath = 56;           // text, 260 bytes
inline constexpr std::size_t kIniPathSize = 260;
inline constexpr std::size_t kFinishingSelector = 646;  // u16
inline constexpr std::size_t kCompared652 = 652;      // u16, compared
inline constexpr std::size_t kCompared654 = 654;      // u16, compared
inline constexpr std::size_t kLayoutBits = 658;       // u8
inline constexpr std::size_t kOptionBits = 659;       // u8
inline constexpr std::size_t kFirstPaperUnit = 662;   // u16 x3: unit flag, width, height
inline constexpr std::size_t kSecondPaperUnit = 668;  // u16 x3
inline constexpr std::size_t kScale = 676;            // u16
inline constexpr std::size_t kScaleBound = 678;       // u16
inline constexpr std::size_t kSecondPaperCode = 680;  // u16
inline constexpr std::size_t kLayoutSelector = 682;   // u16: 1, 2 or 3
inline constexpr std::size_t kArrangement = 686;      // u16
inline constexpr std::size_t kDuplexWord = 700;       // u16; bit 8 cleared for double + reverse
inline constexpr std::size_t kFormOutput = 702;       // u16: 2 asks for form output
inline constexpr std::size_t kFormValue = 704;        // u32, handed to the form module
inline constexpr std::size_t kWord710 = 710;          // u16
inline constexpr std::size_t kHeaderWord776 = 776;    // u16, copied into the page header
inline constexpr std::size_t kFinishingBits = 778;    // u16
inline constexpr std::size_t kHeaderWord782 = 782;    // u16, copied into the page header
inline constexpr std::size_t kHeaderWord784 = 784;    // u16, copied into the page header
inline constexpr std::size_t kLinkBlock = 800;        // 288 bytes
inline constexpr std::size_t kAltLayoutBits = 1120;   // u8: bit 0, the value at 1124 is valid
inline constexpr std::size_t kAltLayoutValue = 1124;  // u16

// Layout bits (byte 658).
inline constexpr unsigned kBoundedScaleBit = 0x01;
inline constexpr unsigned kDoubleSheetBit = 0x04;
inline constexpr unsigned kLayoutSelectorValidBit = 0x08;
// Option bits (byte 659).
inline constexpr unsigned kLinkEnabledBit = 0x01;
inline constexpr unsigned kLinkFirstPageOnlyBit = 0x02;
inline constexpr unsigned kReverseOrderBit = 0x08;
inline constexpr unsigned kNoCollateBit = 0x40;

inline std::uint16_t U16(const unsigned char* body, std::size_t offset) {
  return LoadLe16(body + offset);
}
inline std::uint32_t U32(const unsigned char* body, std::size_t offset) {
  return LoadLe32(body + offset);
}

// The layout value: the selector at 682 when it is valid, else the alternative value at 1124
// when that is valid, else 0.
inline std::uint16_t LayoutValue(const unsigned char* body) {
  if (body[kLayoutBits] & kLayoutSelectorValidBit) return U16(body, kLayoutSelector);
  if (body[kAltLayoutBits] & 0x01) return U16(body, kAltLayoutValue);
  return 0;
}

// A settings record in memory: type byte, one unread byte, the u16 length of the trailing
// block, the body, then the trailing block padded to a multiple of 4.
inline constexpr std::size_t kRecordTypeOffset = 0;
inline constexpr std::size_t kRecordTrailerLengthOffset = 2;
inline constexpr std::size_t kRecordBodyOffset = 4;
inline constexpr std::size_t kRecordMinSize = kRecordBodyOffset + kSettingsBodySize;  // 1204

inline constexpr std::uint8_t kFirstSettingsType = 17;
inline constexpr std::uint8_t kReplacementSettingsType = 18;

}  // namespace kvt::body
