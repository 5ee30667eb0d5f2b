// Settings bodies and records of the despooler tests.
#include "despool/settings_piece.h"

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "despool/settings_body.h"

namespace kvt::test {

// The body starts zero-filled, so fields left unset read as zero. Copies is narrowed to 16 bits,
// and the INI path keeps its last byte zero as a terminator.
std::vector<unsigned char> MakeBody(const BodyOptions& options) {
  std::vector<unsigned char> body(kSettingsBodySize, 0);
  StoreLe32(body.data() + body::kCompared12, options.marker);
  StoreLe16(body.data() + body::kCopies, static_cast<std::uint16_t>(options.copies));
  StoreLe16(body.data() + body::kCollateRequest, options.collate ? 1 : 0);
  std::memcpy(body.data() + body::kIniPath, options.iniPath.c_str(),
              std::min(options.iniPath.size(), body::kIniPathSize - 1));
  unsigned layout = options.doubleSheet ? body::kDoubleSheetBit : 0;
  // The selector's valid bit is set only for a non-zero selector.
  if (options.layoutSelector != 0) layout |= body::kLayoutSelectorValidBit;
  body[body::kLayoutBits] = static_cast<unsigned char>(layout);
  unsigned optionBits = 0;
  if (options.linkEnabled) optionBits |= body::kLinkEnabledBit;
  if (options.linkFirstPageOnly) optionBits |= body::kLinkFirstPageOnlyBit;
  if (options.reverse) optionBits |= body::kReverseOrderBit;
  body[body::kOptionBits] = static_cast<unsigned char>(optionBits);
  StoreLe16(body.data() + body::kLayoutSelector, options.layoutSelector);
  StoreLe16(body.data() + body::kArrangement, options.arrangement);
  StoreLe16(body.data() + body::kDuplexWord, options.duplexWord);
  // The link path starts 8 bytes into the link block and is cut at 259 bytes.
  std::memcpy(body.data() + body::kLinkBlock + 8, options.linkPath.c_str(),
              std::min<std::size_t>(options.linkPath.size(), 259));
  return body;
}

std::vector<unsigned char> MakeRecord(std::uint8_t type, const BodyOptions& options,
                                      std::uint16_t trailer) {
  // The trailer length is rounded up to a multiple of 4, so a trailer of 5 adds 8 bytes and a
  // trailer of 0 adds none. The 0xAA fill stays in the padding and trailer, and the body is copied
  // over the fill at its offset.
  std::vector<unsigned char> record(body::kRecordMinSize + ((trailer + 3u) & ~3u), 0xAA);
  record[0] = type;
  StoreLe16(record.data() + body::kRecordTrailerLengthOffset, trailer);
  const std::vector<unsigned char> body = MakeBody(options);
  std::copy(body.begin(), body.end(), record.begin() + body::kRecordBodyOffset);
  return record;
}

}  // namespace kvt::test
