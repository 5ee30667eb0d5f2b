// The job bundle's reader and the writer of its heads. The reader pulls the bundle through one
// fixed buffer, so that a bundle of any size, from a file or a pipe, costs the same memory.
#include "common/job_bundle.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "common/byte_order.h"

namespace kvt {
namespace {

// The one buffer each Reader allocates; an entry's data reaches the sink in pieces of at most this
// size, so a 200 KiB page arrives as 65536, 65536, 65536 and 8192 bytes, whatever the bundle's
// total size.
constexpr std::size_t kChunkSize = 64 * 1024;

// Joins two little-endian 32-bit halves, low word first, as the entry head stores its data length
// at bytes 4 to 11.
std::uint64_t LoadLe64(const unsigned char* bytes) {
  return static_cast<std::uint64_t>(LoadLe32(bytes)) |
         (static_cast<std::uint64_t>(LoadLe32(bytes + 4)) << 32);
}

// The inverse of LoadLe64: the low 32 bits go to bytes 0 to 3 and the high 32 bits to bytes 4 to
// 7.
void StoreLe64(unsigned char* bytes, std::uint64_t value) {
  StoreLe32(bytes, static_cast<std::uint32_t>(value));
  StoreLe32(bytes + 4, static_cast<std::uint32_t>(value >> 32));
}

// Walks one bundle front to back in a single Run. position_ counts the bytes consumed so far, so
// every Damaged message names an absolute byte offset; index_ and count_ give the entry number
// used in messages.
class Reader {
 public:
  Reader(BundleSource& source, BundleSink& sink, std::string* error)
      : source_(source), sink_(sink), error_(error), chunk_(kChunkSize) {}

  // Checks the 16-byte header field by field in file order, then reads exactly count_ entries,
  // then requires the source to be empty. The first failure returns at once, so entries before it
  // have already reached the sink.
  BundleReadResult Run() {
    std::array<unsigned char, kBundleHeaderSize> header{};
    std::size_t got = 0;
    if (!Fill(header, &got)) return BundleReadResult::SourceFailed;
    // A short header that still holds the 8 signature bytes is judged on the signature first, so a
    // short file that is no bundle is reported as such rather than as cut short.
    if (got < kBundleSignatureSize ||
        std::memcmp(header.data(), kBundleSignature, kBundleSignatureSize) != 0) {
      return Damaged(0, "not a job bundle (it does not begin with the signature KVTJOB)");
    }
    if (got < header.size()) return Damaged(got, "cut short in the bundle's header");
    const std::uint16_t version = LoadLe16(header.data() + 8);
    if (version != kBundleVersion) {
      return Damaged(8, "a bundle of version " + std::to_string(version) +
                            "; this kvt reads version " + std::to_string(kBundleVersion));
    }
    if (LoadLe16(header.data() + 10) != 0) return Damaged(10, "reserved bytes that are not zero");
    // Kept in the member so that Which can name an entry, e.g. "entry 3 of 5".
    count_ = LoadLe32(header.data() + 12);
    if (count_ == 0 || count_ > kMaxBundleEntries) {
      return Damaged(12, std::to_string(count_) + " entries; a bundle holds 1 to " +
                             std::to_string(kMaxBundleEntries));
    }
    position_ = header.size();
    // index_ counts from 1, so messages and the first-entry rule in Problem use the numbering a
    // user sees.
    for (index_ = 1; index_ <= count_; ++index_) {
      const BundleReadResult result = Entry();
      if (result != BundleReadResult::Read) return result;
    }
    // One more byte is asked for: any data after the last entry makes the bundle damaged, because
    // nothing may follow it.
    std::array<unsigned char, 1> more{};
    if (!Fill(more, &got)) return BundleReadResult::SourceFailed;
    if (got != 0) return Damaged(position_, "more bytes after the last entry");
    return BundleReadResult::Read;
  }

 private:
  // Reads until `buffer` is full or the source ends; *got is the count read.
  bool Fill(std::span<unsigned char> buffer, std::size_t* got) {
    *got = 0;
    // Loops because a source may return fewer bytes than asked, as a pipe often does. Only a zero
    // read stops it early, leaving *got short, and callers treat that as the end of input.
    while (*got < buffer.size()) {
      const std::optional<std::size_t> read = source_.Read(buffer.subspan(*got));
      // A count larger than the room left counts as a source failure, so *got never passes the
      // buffer's end.
      if (!read || *read > buffer.size() - *got) return false;
      if (*read == 0) break;
      *got += *read;
    }
    return true;
  }

  // Stores the message for the caller with its offset first, e.g. "byte 12: 0 entries; a bundle
  // holds 1 to 1048576".
  BundleReadResult Damaged(std::uint64_t at, const std::string& what) {
    *error_ = "byte " + std::to_string(at) + ": " + what;
    return BundleReadResult::Damaged;
  }

  std::string Which() const {
    return "entry " + std::to_string(index_) + " of " + std::to_string(count_);
  }

  // The check of an entry's head; empty when it is good, else what is wrong and where.
  std::string Problem(const BundleEntry& entry, std::uint16_t reserved, std::uint64_t* at) const {
    *at = position_;
    // *at moves forward as each field passes its check, so a fault is placed at that field's own
    // byte: kind at +0, type at +1, reserved at +2, length at +4.
    if (entry.kind != kBundleSettingsKind && entry.kind != kBundlePageKind) {
      return Which() + " is of the unknown kind " + std::to_string(entry.kind);
    }
    const bool settings = entry.kind == kBundleSettingsKind;
    *at = position_ + 1;
    if (settings && entry.settingsType != kBundleFirstSettingsType &&
        entry.settingsType != kBundleReplacementSettingsType) {
      return Which() + " is settings of type " + std::to_string(entry.settingsType) +
             "; a bundle carries types 17 and 18";
    }
    if (!settings && entry.settingsType != 0) {
      return Which() + " is a page with a settings type";
    }
    // Entry 1 must be type-17 settings; a page or replacement settings there fails, though both
    // are accepted later on.
    if (index_ == 1 && (!settings || entry.settingsType != kBundleFirstSettingsType)) {
      return "entry 1 is no settings of type 17; a bundle begins with the job's settings";
    }
    *at = position_ + 2;
    if (reserved != 0) return Which() + " has reserved bytes that are not zero";
    *at = position_ + 4;
    // Settings must be 1200 to 65536 bytes long and a page 1 to 0xFFFFFFFF - 372, so an empty page
    // is refused.
    const std::uint64_t low = settings ? kMinBundleSettingsLength : 1;
    const std::uint64_t high = settings ? kMaxBundleSettingsLength : kMaxBundlePageLength;
    if (entry.length < low || entry.length > high) {
      return Which() + " is " + std::to_string(entry.length) + " bytes long; " +
             (settings ? "settings" : "a page") + " must be " + std::to_string(low) + " to " +
             std::to_string(high);
    }
    return {};
  }

  // Validates the head before any of the entry reaches the sink, then streams the data in chunks
  // between BeginEntry and EndEntry.
  BundleReadResult Entry() {
    std::array<unsigned char, kBundleEntryHeadSize> head{};
    std::size_t got = 0;
    if (!Fill(head, &got)) return BundleReadResult::SourceFailed;
    // position_ + got is the offset of the first missing head byte.
    if (got < head.size()) return Damaged(position_ + got, "cut short in the head of " + Which());
    BundleEntry entry;
    entry.kind = head[0];
    entry.settingsType = head[1];
    entry.length = LoadLe64(head.data() + 4);
    std::uint64_t at = 0;
    const std::string problem = Problem(entry, LoadLe16(head.data() + 2), &at);
    if (!problem.empty()) return Damaged(at, problem);
    // Advanced only after the head passes its check, so the offsets Problem gives are measured
    // from the head's first byte.
    position_ += head.size();
    if (!sink_.BeginEntry(entry)) return BundleReadResult::SinkFailed;
    for (std::uint64_t left = entry.length; left > 0;) {
      // Each pass asks for min(left, 65536): with left = 70000, the first pass wants 65536 and the
      // second 4464.
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk_.size()));
      if (!Fill(std::span(chunk_).first(want), &got)) return BundleReadResult::SourceFailed;
      // Bytes that did arrive go to the sink before a shortfall is reported, so the sink sees the
      // partial data before Run returns Damaged; an empty read hands nothing on.
      if (got > 0 && !sink_.Data(std::span<const unsigned char>(chunk_).first(got))) {
        return BundleReadResult::SinkFailed;
      }
      position_ += got;
      left -= got;
      // The source ended inside the data; left now counts the bytes still missing.
      if (got < want) {
        return Damaged(position_, "cut short in the data of " + Which() + " (" +
                                      std::to_string(left) + " of its bytes are missing)");
      }
    }
    // Reached only after all of the entry's length bytes were delivered.
    if (!sink_.EndEntry()) return BundleReadResult::SinkFailed;
    return BundleReadResult::Read;
  }

  BundleSource& source_;
  BundleSink& sink_;
  std::string* error_;
  std::vector<unsigned char> chunk_;
  std::uint32_t count_ = 0;
  std::uint32_t index_ = 0;
  std::uint64_t position_ = 0;
};

}  // namespace

// Writes the header that Run expects; the count is stored as given, and a count of 0 or above
// kMaxBundleEntries will be refused on read.
void FormatBundleHeader(std::uint32_t entryCount,
                        std::span<unsigned char, kBundleHeaderSize> out) {
  std::memcpy(out.data(), kBundleSignature, kBundleSignatureSize);
  StoreLe16(out.data() + 8, kBundleVersion);
  StoreLe16(out.data() + 10, 0);
  StoreLe32(out.data() + 12, entryCount);
}

void FormatBundleEntryHead(const BundleEntry& entry,
                           std::span<unsigned char, kBundleEntryHeadSize> out) {
  out[0] = entry.kind;
  out[1] = entry.settingsType;
  // The reserved bytes are always zero, as Problem requires; kind, type and length are copied
  // unchecked.
  StoreLe16(out.data() + 2, 0);
  StoreLe64(out.data() + 4, entry.length);
}

BundleReadResult ReadBundle(BundleSource& source, BundleSink& sink, std::string* error) {
  // A fresh Reader per call, so the position and counters start from zero each time.
  return Reader(source, sink, error).Run();
}

}  // namespace kvt
