// Job bundles written from piece files and unpacked into piece files.
#include "frontend/job_bundle_file.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "common/job_bundle.h"
#include "common/settings_piece_layout.h"
#include "frontend/capture_replay.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/output_target.h"
#include "platform/paths.h"

namespace kvt::frontend {
namespace {

// Bytes moved at a time, both when copying a piece's data into a bundle and when reading a
// bundle's source.
constexpr std::size_t kCopyChunk = 64 * 1024;

// Error suffix built from the platform's last error, so it has to be called straight after the
// failing call, before another call can change that error.
std::string Because() { return std::string(": ") + plat::ErrorText(plat::LastError()); }

// A short write counts as a failure: true only when every one of `count` bytes was written.
bool WriteExactly(plat::Handle file, const void* bytes, std::size_t count) {
  std::uint32_t done = 0;
  return plat::WriteFile(file, bytes, static_cast<std::uint32_t>(count), &done) && done == count;
}

// One piece as it goes into the bundle: its entry and where its data starts in its file.
struct PlannedEntry {
  BundleEntry entry;
  std::uint64_t offset = 0;
};

// Checks one piece and fills its planned entry. It returns a one-line reason when the piece cannot
// go into a bundle, and nullopt when it can. The file is opened here only to learn its size.
std::optional<std::string> PlanEntry(const PieceFile& piece, bool first, PlannedEntry* planned) {
  if (piece.tag == PieceTag::Abort) return "a bundle carries no abort piece (AD:)";
  const bool settings = piece.tag != PieceTag::Page;
  if (first && piece.tag != PieceTag::StartSettings) {
    return "a bundle begins with the job's settings piece";
  }
  if (!plat::RegularFileExists(piece.path.c_str())) {
    return "piece " + piece.path + " is no regular file; a bundle takes files whose length is known";
  }
  const plat::OwnedHandle file(plat::OpenFile(piece.path.c_str(), plat::kGenericRead,
                                              plat::kShareRead, plat::Disposition::OpenExisting));
  std::uint64_t size = 0;
  if (!file.Valid() || !plat::FileSize(file.get(), &size)) {
    return "cannot read piece " + piece.path + Because();
  }
  // This is where the bundled data starts in the file. Settings pieces skip their signature, and
  // page pieces skip the header room unless the file holds the raw page. For example, a 1000-byte
  // page that is not raw gives offset 372 and length 628.
  planned->offset = settings ? kSignatureSize : piece.rawPage ? 0 : kPageHeaderRoom;
  planned->entry.kind = settings ? kBundleSettingsKind : kBundlePageKind;
  planned->entry.settingsType = piece.tag == PieceTag::StartSettings   ? kBundleFirstSettingsType
                                : piece.tag == PieceTag::ReplaceSettings ? kBundleReplacementSettingsType
                                                                       : 0;
  // A file no longer than its offset gives length 0, which the lower bound below refuses for both
  // kinds.
  planned->entry.length = size > planned->offset ? size - planned->offset : 0;
  const std::uint64_t low = settings ? kMinBundleSettingsLength : 1;
  const std::uint64_t high = settings ? kMaxBundleSettingsLength : kMaxBundlePageLength;
  // The message gives the whole file's size, not the entry's length, because that is the number
  // the user can see.
  if (planned->entry.length < low || planned->entry.length > high) {
    return "piece " + piece.path + " is " + std::to_string(size) +
           " bytes, more or less than a bundle carries";
  }
  return std::nullopt;
}

// Copies `length` bytes of `path` from `offset` into `out`; false with `error` when the file
// cannot be read or holds fewer bytes than it did when the bundle was planned.
bool CopyEntryData(const std::string& path, const PlannedEntry& planned, plat::Handle out,
                   std::vector<unsigned char>& chunk, std::string* error) {
  const plat::OwnedHandle file(plat::OpenFile(path.c_str(), plat::kGenericRead, plat::kShareRead,
                                              plat::Disposition::OpenExisting));
  // Seeking past the skipped prefix makes the copy start at the entry's data, matching the offset
  // PlanEntry chose.
  if (!file.Valid() ||
      !plat::SeekFile(file.get(), static_cast<std::int64_t>(planned.offset), plat::SeekFrom::Begin,
                      nullptr)) {
    *error = "cannot read piece " + path + Because();
    return false;
  }
  for (std::uint64_t left = planned.entry.length; left > 0;) {
    // Each read asks for at most one chunk. For example, a length of 150000 with the 65536-byte
    // chunk asks for 65536, 65536, then 18928, or for less when a read returns fewer bytes.
    const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, chunk.size()));
    std::uint32_t got = 0;
    if (!plat::ReadFile(file.get(), chunk.data(), want, &got)) {
      *error = "cannot read piece " + path + Because();
      return false;
    }
    // A zero-byte read before `length` bytes have come means the file shrank after PlanEntry
    // measured it; without this check the loop would never end.
    if (got == 0) {
      *error = "piece " + path + " became shorter while it was bundled";
      return false;
    }
    if (!WriteExactly(out, chunk.data(), got)) {
      *error = "cannot write the bundle" + Because();
      return false;
    }
    left -= got;
  }
  return true;
}

// The bundle's bytes from a file or standard input.
class HandleSource final : public BundleSource {
 public:
  explicit HandleSource(plat::Handle handle) : handle_(handle) {}
  // Returns nullopt when the read fails and 0 at the end of input. Each call reads at most
  // kCopyChunk bytes, whatever the buffer's size.
  std::optional<std::size_t> Read(std::span<unsigned char> buffer) override {
    std::uint32_t got = 0;
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(buffer.size(), kCopyChunk));
    if (!plat::ReadFile(handle_, buffer.data(), count, &got)) return std::nullopt;
    return got;
  }

 private:
  plat::Handle handle_;
};

// Each entry into a piece file of its own in the folder.
class PieceFileSink final : public BundleSink {
 public:
  // Only references to `folder` and `keepGoing` are kept, so both must outlive the sink;
  // UnpackBundle confines the sink to a scope inside its own call.
  PieceFileSink(const std::string& folder, std::vector<PieceFile>* pieces,
                const std::function<bool()>& keepGoing)
      : folder_(folder), pieces_(pieces), keepGoing_(keepGoing) {}
  // Closes a piece file left open when reading stops in the middle of an entry.
  ~PieceFileSink() override { Close(); }

  // Each entry gets a fresh private temp file with the prefix "KVB" in the folder. It is added to
  // `pieces` before it is opened, so a later failure can still hand it to cleanup. The prefix
  // written first mirrors what PlanEntry skips: the signature for settings, or zeroed header room
  // for pages.
  bool BeginEntry(const BundleEntry& entry) override {
    if (Stopped()) return false;
    char path[plat::kMaxPath] = {};
    if (plat::GetPrivateTempFileName(folder_.c_str(), "KVB", path, sizeof path) == 0) {
      return Failed("cannot make a piece file in " + folder_ + Because());
    }
    const bool settings = entry.kind == kBundleSettingsKind;
    PieceFile piece;
    // Only the first-settings type becomes the job's start settings; any other settings type is
    // taken as a replacement.
    piece.tag = !settings ? PieceTag::Page
                : entry.settingsType == kBundleFirstSettingsType ? PieceTag::StartSettings
                                                                 : PieceTag::ReplaceSettings;
    piece.path = path;
    pieces_->push_back(piece);
    file_ = plat::OpenFile(path, plat::kGenericWrite, plat::kShareNone,
                           plat::Disposition::CreateAlways);
    static const std::array<unsigned char, kPageHeaderRoom> kHeaderRoom{};
    const bool framed = file_ != plat::kInvalidHandle &&
                        (settings ? WriteExactly(file_, kPieceSignature, kSignatureSize)
                                  : WriteExactly(file_, kHeaderRoom.data(), kHeaderRoom.size()));
    // Failed always returns false, so this yields true only when the file was opened and its
    // prefix written.
    return framed || Failed("cannot write piece file " + piece.path + Because());
  }

  bool Data(std::span<const unsigned char> bytes) override {
    if (Stopped()) return false;
    return WriteExactly(file_, bytes.data(), bytes.size()) ||
           Failed("cannot write piece file " + pieces_->back().path + Because());
  }

  // A failed close fails the entry, because a deferred write error can show up only when the file
  // is closed.
  bool EndEntry() override {
    const std::string& path = pieces_->back().path;
    return Close() || Failed("cannot write piece file " + path + Because());
  }

  const std::string& Error() const { return error_; }

 private:
  bool Close() {
    if (file_ == plat::kInvalidHandle) return true;
    return plat::CloseHandle(std::exchange(file_, plat::kInvalidHandle));
  }
  // Polled before each entry and each block of data. An empty `keepGoing` never stops the
  // unpacking.
  bool Stopped() {
    if (!keepGoing_ || keepGoing_()) return false;
    return Failed("stopped before the bundle was unpacked");
  }
  bool Failed(std::string error) {
    error_ = std::move(error);
    return false;
  }

  const std::string& folder_;
  std::vector<PieceFile>* pieces_;
  const std::function<bool()>& keepGoing_;
  plat::Handle file_ = plat::kInvalidHandle;
  std::string error_;
};

}  // namespace

// Every piece is planned before the output is opened, so a bad piece, a missing start settings
// piece or an abort piece is refused without touching the output.
bool WriteBundle(const std::vector<PieceFile>& pieces, const std::string& path,
                 std::string* error) {
  if (pieces.size() > kMaxBundleEntries) {
    *error = "a bundle carries at most " + std::to_string(kMaxBundleEntries) + " pieces";
    return false;
  }
  std::vector<PlannedEntry> plan(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (auto problem = PlanEntry(pieces[i], i == 0, &plan[i])) {
      *error = *problem;
      return false;
    }
  }
  const plat::Handle out = plat::OpenOutputTarget(path.c_str());
  if (out == plat::kInvalidHandle) {
    *error = "cannot write the bundle " + path + Because();
    return false;
  }
  std::array<unsigned char, kBundleHeaderSize> header{};
  FormatBundleHeader(static_cast<std::uint32_t>(pieces.size()), header);
  // The header carries the piece count. Each piece then follows as its entry head and its data,
  // and the first failure ends the loop with `error` already set.
  bool ok = WriteExactly(out, header.data(), header.size());
  if (!ok) *error = "cannot write the bundle " + path + Because();
  std::vector<unsigned char> chunk(kCopyChunk);
  for (std::size_t i = 0; ok && i < pieces.size(); ++i) {
    std::array<unsigned char, kBundleEntryHeadSize> head{};
    FormatBundleEntryHead(plan[i].entry, head);
    ok = WriteExactly(out, head.data(), head.size());
    if (!ok) {
      *error = "cannot write the bundle " + path + Because();
    } else {
      ok = CopyEntryData(pieces[i].path, plan[i], out, chunk, error);
    }
  }
  // The target is closed after a failure too. A failed close turns success into failure but never
  // replaces an earlier error.
  if (!plat::CloseOutputTarget(out, ok) && ok) {
    *error = "cannot write the bundle " + path + Because();
    ok = false;
  }
  return ok;
}

bool UnpackBundle(plat::Handle source, const std::string& sourceName, const std::string& folder,
                  std::vector<PieceFile>* pieces, std::string* error,
                  const std::function<bool()>& keepGoing) {
  pieces->clear();
  HandleSource input(source);
  bool ok = false;
  {
    // The sink lives in its own scope, so its destructor closes any piece file still open before
    // the pieces are cleaned up below.
    PieceFileSink sink(folder, pieces, keepGoing);
    std::string damage;
    switch (ReadBundle(input, sink, &damage)) {
      case BundleReadResult::Read: ok = true; break;
      case BundleReadResult::Damaged:
        *error = "the bundle " + sourceName + " is damaged at " + damage;
        break;
      case BundleReadResult::SourceFailed:
        *error = "cannot read the bundle " + sourceName + Because();
        break;
      case BundleReadResult::SinkFailed: *error = sink.Error(); break;
    }
  }
  if (!ok) {
    // On any failure the piece files made so far are passed to DeleteRebuiltPieces and the list is
    // emptied, so the caller gets every piece or none.
    DeleteRebuiltPieces(*pieces);
    pieces->clear();
  }
  return ok;
}

bool UnpackBundleFile(const std::string& path, const std::string& folder,
                      std::vector<PieceFile>* pieces, std::string* error) {
  const plat::OwnedHandle file(plat::OpenFile(path.c_str(), plat::kGenericRead, plat::kShareRead,
                                              plat::Disposition::OpenExisting));
  // A bundle that cannot be opened leaves `pieces` empty too, as UnpackBundle does on failure.
  if (!file.Valid()) {
    pieces->clear();
    *error = "cannot read the bundle " + path + Because();
    return false;
  }
  return UnpackBundle(file.get(), path, folder, pieces, error);
}

}  // namespace kvt::frontend
