// Rebuilding a captured job's pieces. The capture file is read once, front to back, in chunks;
// the index says where each piece ends.
#include "frontend/capture_replay.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "common/capture_index.h"
#include "common/settings_piece_layout.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/paths.h"

namespace kvt::frontend {
namespace {

// Each piece is copied through one buffer of this size, allocated once per rebuild and reused for
// every piece.
constexpr std::size_t kCopyChunk = 64 * 1024;
// Checked before the index is read, which also keeps the size within the 32-bit count that
// ReadExactly takes (64 MiB is 67,108,864 bytes).
constexpr std::uint64_t kMaxIndexSize = 64ull << 20;  // some million entries
constexpr std::uint8_t kFirstSettingsType = 17;
constexpr std::uint8_t kReplacementSettingsType = 18;

// Reads the last platform error, so it has to be built right after the call that failed, before
// any other platform call can replace it.
std::string Because() { return std::string(": ") + plat::ErrorText(plat::LastError()); }

// A short read counts as a failure, so a capture that ends early stops the rebuild rather than
// leaving a shorter piece.
bool ReadExactly(plat::Handle file, void* buffer, std::uint32_t count) {
  std::uint32_t done = 0;
  return plat::ReadFile(file, buffer, count, &done) && done == count;
}

bool WriteExactly(plat::Handle file, const void* bytes, std::uint32_t count) {
  std::uint32_t done = 0;
  return plat::WriteFile(file, bytes, count, &done) && done == count;
}

bool ReadIndex(const std::string& path, std::string* text, std::string* error) {
  const plat::OwnedHandle index(plat::OpenFile(path.c_str(), plat::kGenericRead,
                                               plat::kShareRead, plat::Disposition::OpenExisting));
  std::uint64_t size = 0;
  if (!index.Valid() || !plat::FileSize(index.get(), &size)) {
    *error = "cannot read the capture index " + path + Because();
    return false;
  }
  // Refused before the string is resized, so a huge or bogus index never gets a buffer of its
  // size.
  if (size > kMaxIndexSize) {
    *error = "the capture index " + path + " is larger than any capture's index";
    return false;
  }
  text->resize(static_cast<std::size_t>(size));
  if (!ReadExactly(index.get(), text->data(), static_cast<std::uint32_t>(size))) {
    *error = "cannot read the capture index " + path + Because();
    return false;
  }
  return true;
}

// Refuses what a job submitted through the replay server cannot carry, before any file is made.
bool CheckReplayable(const std::vector<CaptureEntry>& entries, std::string* error) {
  // Every entry is checked: a bad settings type stops at once, with its 1-based entry number,
  // while raw writes are only counted so that the message can give their total.
  std::size_t writes = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const CaptureEntry& entry = entries[i];
    if (entry.kind == CaptureEntry::Kind::Write) ++writes;
    if (entry.kind == CaptureEntry::Kind::Settings && entry.settingsType != kFirstSettingsType &&
        entry.settingsType != kReplacementSettingsType) {
      *error = "entry " + std::to_string(i + 1) + " is settings of type " +
               std::to_string(entry.settingsType) + "; only types 17 and 18 can be submitted";
      return false;
    }
  }
  if (writes != 0) {
    *error = "the capture holds " + std::to_string(writes) +
             " raw write(s) of a caller other than the replay server; a submitted job cannot "
             "carry them";
    return false;
  }
  return true;
}

// One rebuilt piece: `prefix`, then the next `length` bytes of the capture.
class PieceWriter {
 public:
  // `folder_` is a reference, so the writer must not outlive the string passed in; Rebuild keeps
  // both for the same span.
  PieceWriter(plat::Handle capture, const std::string& folder)
      : capture_(capture), folder_(folder), chunk_(kCopyChunk) {}

  // The capture handle is read from where it stands, so pieces must be written in capture order. A
  // length of 150,000 is copied as 65,536, 65,536 and 18,928 bytes. `*path` is set as soon as the
  // file exists, so that a failure later in this call still leaves a name that the caller can
  // delete.
  bool Write(std::string_view prefix, std::uint64_t length, std::string* path) {
    char buffer[plat::kMaxPath] = {};
    if (plat::GetTempFileName(folder_.c_str(), "KVC", 0, buffer, sizeof buffer) == 0) return false;
    *path = buffer;
    const plat::OwnedHandle piece(plat::OpenFile(buffer, plat::kGenericWrite, plat::kShareNone,
                                                 plat::Disposition::CreateAlways));
    if (!piece.Valid() ||
        !WriteExactly(piece.get(), prefix.data(), static_cast<std::uint32_t>(prefix.size()))) {
      return false;
    }
    while (length > 0) {
      const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, chunk_.size()));
      if (!ReadExactly(capture_, chunk_.data(), count) ||
          !WriteExactly(piece.get(), chunk_.data(), count)) {
        return false;
      }
      length -= count;
    }
    return true;
  }

 private:
  plat::Handle capture_;
  const std::string& folder_;
  std::vector<unsigned char> chunk_;
};

bool Rebuild(const std::string& capturePath, const std::vector<CaptureEntry>& entries,
             const std::string& folder, std::vector<PieceFile>* pieces, std::string* error) {
  const plat::OwnedHandle capture(plat::OpenFile(
      capturePath.c_str(), plat::kGenericRead, plat::kShareRead, plat::Disposition::OpenExisting));
  std::uint64_t size = 0;
  if (!capture.Valid() || !plat::FileSize(capture.get(), &size)) {
    *error = "cannot read the capture " + capturePath + Because();
    return false;
  }
  // The sum must equal the file's size, so that the capture's bytes are used up exactly by its
  // entries.
  std::uint64_t listed = 0;
  for (const CaptureEntry& entry : entries) listed += entry.length;
  if (listed != size) {
    *error = "the capture " + capturePath + " holds " + std::to_string(size) +
             " bytes, its index lists " + std::to_string(listed) + "; they do not belong together";
    return false;
  }

  PieceWriter writer(capture.get(), folder);
  const std::string headerRoom(kPageHeaderRoom, '\0');
  const std::string_view signature(kPieceSignature, kSignatureSize);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const CaptureEntry& entry = entries[i];
    PieceFile piece;
    bool written = false;
    if (entry.kind == CaptureEntry::Kind::Settings) {
      // Consuming the type entry here leaves the handle at the settings bytes, which is why only
      // `entry.length - kCaptureTypeEntrySize` bytes follow the signature.
      unsigned char typeEntry[kCaptureTypeEntrySize];
      if (!ReadExactly(capture.get(), typeEntry, sizeof typeEntry)) {
        *error = "cannot read the capture " + capturePath + Because();
        return false;
      }
      // A type entry is the type byte followed by three zero bytes; anything else means the
      // capture and its index do not match.
      if (typeEntry[0] != entry.settingsType || typeEntry[1] != 0 || typeEntry[2] != 0 ||
          typeEntry[3] != 0) {
        *error = "entry " + std::to_string(i + 1) +
                 ": the capture holds no settings type entry where its index has one";
        return false;
      }
      piece.tag = entry.settingsType == kFirstSettingsType ? PieceTag::StartSettings
                                                           : PieceTag::ReplaceSettings;
      written = writer.Write(signature, entry.length - kCaptureTypeEntrySize, &piece.path);
    } else {
      piece.tag = PieceTag::Page;
      written = writer.Write(headerRoom, entry.length, &piece.path);
    }
    // A piece is kept whenever its file was made, even if the write failed, so that the cleanup
    // after a failure removes the half-written file too.
    if (!piece.path.empty()) pieces->push_back(piece);
    if (!written) {
      *error = "cannot rebuild piece " + std::to_string(i + 1) + " in " + folder + Because();
      return false;
    }
  }
  return true;
}

}  // namespace

bool RebuildCapturedPieces(const std::string& capturePath, const std::string& folder,
                           std::vector<PieceFile>* pieces, std::string* error) {
  // Cleared first, so that on failure `pieces` lists only files made by this call, and those have
  // been deleted.
  pieces->clear();
  const std::string indexPath = capturePath + kCaptureIndexSuffix;
  std::string text;
  std::vector<CaptureEntry> entries;
  if (!ReadIndex(indexPath, &text, error)) return false;
  // The parser's error says where the index is damaged; it is given the path in front of it here.
  if (!ParseCaptureIndex(text, &entries, error)) {
    *error = "the capture index " + indexPath + " is damaged at " + *error;
    return false;
  }
  if (!CheckReplayable(entries, error)) return false;
  if (!Rebuild(capturePath, entries, folder, pieces, error)) {
    // Removes every file that Rebuild made before it failed, and the list is then emptied, so
    // `folder` is left as it was.
    DeleteRebuiltPieces(*pieces);
    pieces->clear();
    return false;
  }
  return true;
}

// Delete failures are ignored; each entry was given a path when its file was made.
void DeleteRebuiltPieces(const std::vector<PieceFile>& pieces) {
  for (const PieceFile& piece : pieces) plat::DeleteFile(piece.path.c_str());
}

}  // namespace kvt::frontend
