// The settings-body writer.
#include "frontend/settings_piece.h"

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "despool/settings_body.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/handle.h"

namespace kvt::frontend {
namespace {

// The linked file's path within the body: offset 8 of the linked-file block.
constexpr std::size_t kLinkPathOffset = body::kLinkBlock + 8;
// A text fits with at most 259 characters, so at least one zero byte of the zero-filled field ends
// it.
constexpr std::size_t kTextFieldSize = 260;

// A NUL inside the text is refused because GetText stops at the first zero, so the text would not
// read back as written.
bool FitsTextField(const std::string& text) {
  return text.size() < kTextFieldSize && text.find('\0') == std::string::npos;
}

// No terminator is copied; the buffer's zero fill and FitsTextField's length check supply it.
void PutText(unsigned char* at, const std::string& text) {
  std::memcpy(at, text.data(), text.size());
}

// Words are written in order, so a later word overwrites an earlier one at the same or an
// overlapping offset.
void PutValues(unsigned char* body, const std::vector<BodyValue>& values) {
  for (const BodyValue& value : values) {
    if (value.width == 2) {
      StoreLe16(body + value.offset, static_cast<std::uint16_t>(value.value));
    } else {
      StoreLe32(body + value.offset, value.value);
    }
  }
}

// Reads up to the first zero in the field, or all 260 bytes when there is none; such a text then
// fails FitsTextField if it is written back.
std::string GetText(const unsigned char* at) {
  const void* end = std::memchr(at, 0, kTextFieldSize);
  return std::string(reinterpret_cast<const char*>(at),
                     end == nullptr ? kTextFieldSize : static_cast<const unsigned char*>(end) - at);
}

}  // namespace

// The checks run in order and the first problem found is the one returned.
std::optional<std::string> SettingsBodyProblem(const SettingsBody& body) {
  if (!FitsTextField(body.iniPath)) return "the INI path is longer than 259 characters";
  if (!FitsTextField(body.linkPath)) return "the linked file's path is longer than 259 characters";
  if (body.pagesPerSheet != 1 && body.pagesPerSheet != 2 && body.pagesPerSheet != 4) {
    return "pages per sheet must be 1, 2 or 4";
  }
  if (body.arrangement && (*body.arrangement > 3 || body.pagesPerSheet != 2)) {
    return "an arrangement (0 to 3) goes with 2 pages per sheet";
  }
  for (const BodyValue& value : body.values) {
    // The width is checked first, so the subtraction only ever takes away 2 or 4.
    if ((value.width != 2 && value.width != 4) || value.offset > kSettingsBodySize - value.width) {
      return "body word at " + std::to_string(value.offset) + " lies outside the body";
    }
  }
  return std::nullopt;
}

std::vector<std::uint8_t> BuildSettingsPiece(const SettingsBody& settings) {
  if (SettingsBodyProblem(settings)) return {};
  // Zero-filled, so every byte no field names is zero and each text field ends in zero.
  std::vector<std::uint8_t> bytes(kSettingsPieceSize, 0);
  std::memcpy(bytes.data(), kPieceSignature, kSignatureSize);
  unsigned char* const b = bytes.data() + kSignatureSize;

  StoreLe16(b + body::kModelId, settings.modelId);
  StoreLe16(b + body::kFirstPaperCode, settings.paperCode);
  // Stored as two's complement: -1 becomes 0xFFFF, and ReadSettingsBody turns it back into -1.
  StoreLe16(b + body::kCopies, static_cast<std::uint16_t>(settings.copies));
  StoreLe16(b + body::kCollateRequest, settings.collate ? 1 : 0);
  PutText(b + body::kIniPath, settings.iniPath);

  // The selector is 2 for an arrangement, 1 for 2 pages and 3 for 4 pages; 1 page writes no
  // selector and leaves the valid bit clear. ReadSettingsBody maps these back.
  std::uint16_t selector = 0;
  if (settings.arrangement) {
    selector = 2;
    StoreLe16(b + body::kArrangement, *settings.arrangement);
  } else if (settings.pagesPerSheet != 1) {
    selector = settings.pagesPerSheet == 2 ? 1 : 3;
  }
  std::uint8_t layoutBits = settings.doubleSheet ? body::kDoubleSheetBit : 0;
  if (selector != 0) {
    layoutBits |= body::kLayoutSelectorValidBit;
    StoreLe16(b + body::kLayoutSelector, selector);
  }
  b[body::kLayoutBits] = layoutBits;
  b[body::kOptionBits] = static_cast<std::uint8_t>(
      (settings.linkEnabled ? body::kLinkEnabledBit : 0) |
      (settings.linkFirstPageOnly ? body::kLinkFirstPageOnlyBit : 0) |
      (settings.reverseOrder ? body::kReverseOrderBit : 0) |
      (settings.noCollate ? body::kNoCollateBit : 0));

  StoreLe16(b + body::kSecondPaperCode, settings.secondPaperCode);
  StoreLe16(b + body::kDuplexWord, settings.duplexWord);
  StoreLe16(b + body::kFormOutput, settings.formOutput);
  StoreLe32(b + body::kFormValue, settings.formValue);
  PutText(b + kLinkPathOffset, settings.linkPath);

  // Written last so that a word may overwrite a named field at the same offset.
  PutValues(b, settings.values);
  return bytes;
}

std::optional<SettingsBody> ReadSettingsBody(const std::vector<std::uint8_t>& piece) {
  if (piece.size() != kSettingsPieceSize ||
      std::memcmp(piece.data(), kPieceSignature, kSignatureSize) != 0) {
    return std::nullopt;
  }
  const unsigned char* const b = piece.data() + kSignatureSize;
  SettingsBody settings;
  settings.iniPath = GetText(b + body::kIniPath);
  settings.modelId = body::U16(b, body::kModelId);
  settings.paperCode = body::U16(b, body::kFirstPaperCode);
  settings.copies = static_cast<std::int16_t>(body::U16(b, body::kCopies));
  settings.collate = body::U16(b, body::kCollateRequest) != 0;
  // With the valid bit clear, pagesPerSheet keeps its default of 1.
  if (b[body::kLayoutBits] & body::kLayoutSelectorValidBit) {
    switch (body::U16(b, body::kLayoutSelector)) {
      case 1: settings.pagesPerSheet = 2; break;
      case 2:
        settings.pagesPerSheet = 2;
        settings.arrangement = body::U16(b, body::kArrangement);
        break;
      case 3: settings.pagesPerSheet = 4; break;
      default: break;  // kept as it is unless an option sets the layout
    }
  }
  settings.doubleSheet = (b[body::kLayoutBits] & body::kDoubleSheetBit) != 0;
  const unsigned options = b[body::kOptionBits];
  settings.linkEnabled = (options & body::kLinkEnabledBit) != 0;
  settings.linkFirstPageOnly = (options & body::kLinkFirstPageOnlyBit) != 0;
  settings.reverseOrder = (options & body::kReverseOrderBit) != 0;
  settings.noCollate = (options & body::kNoCollateBit) != 0;
  settings.secondPaperCode = body::U16(b, body::kSecondPaperCode);
  settings.duplexWord = body::U16(b, body::kDuplexWord);
  settings.formOutput = body::U16(b, body::kFormOutput);
  settings.formValue = body::U32(b, body::kFormValue);
  settings.linkPath = GetText(b + kLinkPathOffset);
  return settings;
}

// Both bodies are written as --make-settings would; where the two differ, the edited one's
// bytes (bits, in the bit bytes) replace the piece's, so that whatever the options leave alone
// stays as the piece had it.
std::vector<std::uint8_t> EditSettingsPiece(const std::vector<std::uint8_t>& piece,
                                            const SettingsBody& original,
                                            const SettingsBody& edited) {
  // The values are left out of the merge and written whole at the end instead.
  SettingsBody named = edited;
  named.values.clear();  // written last, whatever the piece held there
  const std::vector<std::uint8_t> before = BuildSettingsPiece(original);
  const std::vector<std::uint8_t> after = BuildSettingsPiece(named);
  // The piece's size is checked before the loop, which indexes before and after by the piece's
  // length.
  if (before.empty() || after.empty() || piece.size() != kSettingsPieceSize ||
      SettingsBodyProblem(edited)) {
    return {};
  }
  std::vector<std::uint8_t> bytes = piece;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto changed = static_cast<std::uint8_t>(before[i] ^ after[i]);
    // Only bits that differ between the two builds are taken from after. For example, a piece byte
    // 0xA1 with before 0x01 and after 0x09 gives changed 0x08 and the result 0xA9, keeping the
    // piece's own bits.
    bytes[i] = static_cast<std::uint8_t>((bytes[i] & ~changed) | (after[i] & changed));
  }
  // A changed text is written whole, so that no byte of the old one follows it.
  for (const std::size_t text : {body::kIniPath, kLinkPathOffset}) {
    const std::size_t at = kSignatureSize + text;
    // A text field read from "ab\0xyz" is "ab"; merging "abcd" bit by bit would mix the bits of
    // 'x' into the fourth byte and leave "yz" after it.
    if (!std::equal(before.begin() + at, before.begin() + at + kTextFieldSize, after.begin() + at)) {
      std::copy(after.begin() + at, after.begin() + at + kTextFieldSize, bytes.begin() + at);
    }
  }
  // The values' offsets were checked when SettingsBodyProblem passed edited.
  PutValues(bytes.data() + kSignatureSize, edited.values);
  return bytes;
}

bool WriteSettingsPiece(const std::string& path, const SettingsBody& body) {
  std::vector<std::uint8_t> bytes = BuildSettingsPiece(body);
  if (bytes.empty()) {
    // Gives the caller a last error to report even though no platform call failed.
    plat::SetLastError(plat::Error::InvalidArgument);
    return false;
  }
  return WriteSettingsPieceBytes(path, bytes);
}

bool WriteSettingsPieceBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  plat::Handle file = plat::OpenFile(path.c_str(), plat::kGenericWrite, plat::kShareNone,
                                     plat::Disposition::CreateAlways);
  // The create-always disposition replaces any file already at path.
  if (file == plat::kInvalidHandle) return false;
  std::uint32_t written = 0;
  bool whole = plat::WriteFile(file, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written) &&
               written == bytes.size();
  // The write's error is saved before CloseHandle, which may change the last error.
  plat::Error writeError = plat::LastError();
  bool closed = plat::CloseHandle(file);
  if (!whole) {
    plat::DeleteFile(path.c_str());
    // A short write that set no error is reported as DiskFull, and the partial file is deleted
    // first.
    plat::SetLastError(writeError == plat::Error::None ? plat::Error::DiskFull : writeError);
    return false;
  }
  return closed;
}

}  // namespace kvt::frontend
