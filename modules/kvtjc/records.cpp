// The job stream's records as kvtjc writes them.
#include "modules/kvtjc/records.h"

#include <cstring>

#include "common/byte_order.h"
#include "despool/settings_body.h"

namespace kvt::jobcontrol {

using namespace jobstream;

std::uint16_t PagesPerSheet(const unsigned char* body) {
  std::uint16_t pages = 1;
  // The selector word is read only when its valid bit is set; otherwise pages stays 1, whatever
  // the word holds. Values other than 1, 2 and 3 also leave 1.
  if (body[body::kLayoutBits] & body::kLayoutSelectorValidBit) {
    switch (body::U16(body, body::kLayoutSelector)) {
      case 1:
      case 2: pages = 2; break;
      case 3: pages = 4; break;
      default: break;
    }
  }
  // Doubling comes after the selector, so the two stack. For example, valid selector 3 with the
  // double-sheet bit gives 4 * 2 = 8, and an invalid selector with the bit gives 2.
  if (body[body::kLayoutBits] & body::kDoubleSheetBit) pages = static_cast<std::uint16_t>(pages * 2);
  return pages;
}

void PutOpenFields(std::span<unsigned char, kOpenFieldsSize> out, std::uint32_t handle,
                   const unsigned char* body) {
  unsigned char* at = out.data();
  // Zeroing first makes any byte of the fields that is not set below 0 in the record.
  std::memset(at, 0, out.size());
  // Words are copied byte for byte as they lie in the body, with no conversion. Only the handle,
  // the selector and pages per sheet are stored through StoreLe.
  const auto copyWord = [&](std::size_t field, std::size_t bodyOffset) {
    std::memcpy(at + field, body + bodyOffset, 2);
  };
  StoreLe32(at + kOpenHandle, handle);
  copyWord(kOpenModelId, body::kModelId);
  copyWord(kOpenCopies, body::kCopies);
  copyWord(kOpenCollate, body::kCollateRequest);
  copyWord(kOpenPaperCode, body::kFirstPaperCode);
  copyWord(kOpenSecondPaper, body::kSecondPaperCode);
  at[kOpenLayoutBits] = body[body::kLayoutBits];
  at[kOpenOptionBits] = body[body::kOptionBits];
  // Unlike its neighbours, the selector field takes body::LayoutValue rather than a raw copy of a
  // body word.
  StoreLe16(at + kOpenSelector, body::LayoutValue(body));
  copyWord(kOpenArrangement, body::kArrangement);
  copyWord(kOpenDuplexWord, body::kDuplexWord);
  copyWord(kOpenFormOutput, body::kFormOutput);
  std::memcpy(at + kOpenFormValue, body + body::kFormValue, 4);
  StoreLe16(at + kOpenPagesPerSheet, PagesPerSheet(body));
}

std::size_t PutPageFields(std::span<unsigned char, kMaxPageFieldsSize> out, std::uint32_t handle,
                          std::uint8_t flags, std::string_view pageName,
                          std::string_view settingsName) {
  unsigned char* at = out.data();
  StoreLe32(at + kPageHandle, handle);
  at[kPageFlags] = flags;
  // The sizes are narrowed to their field widths (one byte for the settings name, two for the page
  // name). The caller must keep the names within kMaxSettingsName and kMaxPageName.
  at[kPageSettingsNameSize] = static_cast<unsigned char>(settingsName.size());
  StoreLe16(at + kPageNameSize, static_cast<std::uint16_t>(pageName.size()));
  // A blank page has no names, and an empty view may have no address to copy from.
  if (!pageName.empty()) std::memcpy(at + kPageNames, pageName.data(), pageName.size());
  if (!settingsName.empty()) {
    // The settings name follows the page name with no separator; the two size fields tell where
    // one ends.
    std::memcpy(at + kPageNames + pageName.size(), settingsName.data(), settingsName.size());
  }
  // For example, a 9-character page name and a 4-character settings name give kPageNames + 13
  // bytes, and a blank page gives just kPageNames.
  return kPageNames + pageName.size() + settingsName.size();
}

void PutCloseFields(std::span<unsigned char, kCloseFieldsSize> out, std::uint32_t handle,
                    std::uint32_t pages) {
  StoreLe32(out.data() + kCloseHandle, handle);
  StoreLe32(out.data() + kClosePages, pages);
}

std::size_t PutRecordStart(unsigned char* out, std::uint8_t type,
                           std::span<const unsigned char> fields, std::uint64_t dataSize) {
  std::memcpy(out + kFrameMark, kRecordMark, kMarkSize);
  out[kFrameType] = type;
  out[kFrameVersion] = kVersion;
  StoreLe16(out + kFrameFieldsSize, static_cast<std::uint16_t>(fields.size()));
  // The 64-bit data size goes out as two little-endian 32-bit halves, low half first, so the eight
  // bytes read as one little-endian value. For example, 0x100000010 gives low 0x10 and high 1.
  StoreLe32(out + kFrameDataSize, static_cast<std::uint32_t>(dataSize));
  StoreLe32(out + kFrameDataSize + 4, static_cast<std::uint32_t>(dataSize >> 32));
  std::memcpy(out + kFrameSize, fields.data(), fields.size());
  // The return tells the caller where the data, or the end mark when there is none, must start.
  return kFrameSize + fields.size();
}

}  // namespace kvt::jobcontrol
