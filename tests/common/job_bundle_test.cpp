// The job bundle's reader: a good bundle is handed on entry by entry whatever the size of the
// reads, and each damage (one corrupted copy of a good bundle per rule) is refused with the
// byte where it lies.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "common/job_bundle.h"

namespace kvt {
namespace {

using Bytes = std::vector<unsigned char>;

void Append(Bytes& bytes, std::span<const unsigned char> more) {
  bytes.insert(bytes.end(), more.begin(), more.end());
}

// The head is laid out by FormatBundleEntryHead from the kind, the settings type and the data's
// length, and the data follows straight after it; in GoodBundle a head takes 12 bytes (from 16 to
// 28).
void AppendEntry(Bytes& bytes, std::uint8_t kind, std::uint8_t type, const Bytes& data) {
  std::array<unsigned char, kBundleEntryHeadSize> head{};
  FormatBundleEntryHead({kind, type, data.size()}, head);
  Append(bytes, head);
  Append(bytes, data);
}

// The good bundle every damaged one is made from:
//   /*   0*/ header, 3 entries
//   /*  16*/ settings 17, 1200 bytes   (data from byte 28)
//   /*1228*/ page, 5 bytes             (data from byte 1240)
//   /*1245*/ settings 18, 1201 bytes   (data from byte 1257); ends at 2458
Bytes GoodBundle() {
  // The header gets its own 16 bytes first, then FormatBundleHeader writes it for a count of 3,
  // which the entries appended next must match.
  Bytes bytes(kBundleHeaderSize);
  FormatBundleHeader(3, std::span<unsigned char, kBundleHeaderSize>(bytes));
  AppendEntry(bytes, kBundleSettingsKind, 17, Bytes(1200, 0x11));
  AppendEntry(bytes, kBundlePageKind, 0, {'p', 'a', 'g', 'e', '1'});
  AppendEntry(bytes, kBundleSettingsKind, 18, Bytes(1201, 0x12));
  return bytes;
}

// Hands out the bytes `step` at a time.
class MemorySource final : public BundleSource {
 public:
  MemorySource(Bytes bytes, std::size_t step) : bytes_(std::move(bytes)), step_(step) {}
  std::optional<std::size_t> Read(std::span<unsigned char> buffer) override {
    // Each read is the smallest of the buffer's room, the step and what is left, so it returns 0
    // once everything has been handed out; returning 0 means the end of the source, while nullopt
    // means a failure.
    const std::size_t count = std::min({buffer.size(), step_, bytes_.size() - at_});
    if (count == 0) return 0;
    std::memcpy(buffer.data(), bytes_.data() + at_, count);
    at_ += count;
    return count;
  }

 private:
  Bytes bytes_;
  std::size_t step_;
  std::size_t at_ = 0;
};

// Keeps each entry with its data.
class RecordingSink final : public BundleSink {
 public:
  struct Entry {
    BundleEntry head;
    Bytes data;
    bool ended = false;
  };
  bool BeginEntry(const BundleEntry& entry) override {
    // Data and EndEntry act on the last entry, so they count on the reader calling BeginEntry
    // first for each entry.
    entries.push_back({entry, {}, false});
    return true;
  }
  bool Data(std::span<const unsigned char> bytes) override {
    Append(entries.back().data, bytes);
    return true;
  }
  bool EndEntry() override {
    entries.back().ended = true;
    return true;
  }
  std::vector<Entry> entries;
};

TEST(JobBundle, ReadsEveryEntryWhateverTheReadSize) {
  // A step of 1 splits every header and head across reads, a step of 7 cuts them at odd places,
  // and 1 MiB hands over all 2458 bytes in a single read.
  for (const std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{1 << 20}}) {
    MemorySource source(GoodBundle(), step);
    RecordingSink sink;
    std::string error;
    ASSERT_EQ(ReadBundle(source, sink, &error), BundleReadResult::Read) << step << ": " << error;
    ASSERT_EQ(sink.entries.size(), 3u);
    EXPECT_EQ(sink.entries[0].head.settingsType, 17);
    EXPECT_EQ(sink.entries[0].data, Bytes(1200, 0x11));
    EXPECT_EQ(sink.entries[1].head.kind, kBundlePageKind);
    EXPECT_EQ(sink.entries[1].data, (Bytes{'p', 'a', 'g', 'e', '1'}));
    EXPECT_EQ(sink.entries[2].head.settingsType, 18);
    EXPECT_EQ(sink.entries[2].data.size(), 1201u);
    EXPECT_TRUE(std::all_of(sink.entries.begin(), sink.entries.end(),
                            [](const auto& entry) { return entry.ended; }));
  }
}

struct Damage {
  const char* name;
  void (*apply)(Bytes&);
  // Each expected error is only a prefix, so the reader's line may go on with more detail.
  const char* error;  // the start of the reader's line
};

// Both helpers write little-endian at a byte offset, the order the reader expects for versions,
// counts and lengths.
void Put16(Bytes& bytes, std::size_t at, std::uint16_t value) { StoreLe16(bytes.data() + at, value); }
void Put32(Bytes& bytes, std::size_t at, std::uint32_t value) { StoreLe32(bytes.data() + at, value); }

// Offsets follow the layout: in the header, 0 to 7 hold the signature, 8 the version, 10 reserved
// bytes and 12 the count; in each entry head, 0 holds the kind, 1 the type, 2 reserved bytes, 4
// the length's low word and 8 its high word. For example, a page length of 6000 from byte 1240
// finds only 2458 − 1240 = 1218 bytes, so 4782 are missing; setting the high word at 1236 to 1
// makes the page 2³² + 5 = 4294967301 bytes long.
const Damage kDamages[] = {
    {"Empty", [](Bytes& b) { b.clear(); }, "byte 0: not a job bundle"},
    {"OtherSignature", [](Bytes& b) { b[0] = 'X'; }, "byte 0: not a job bundle"},
    {"TextTransferMangledLineEnd", [](Bytes& b) { b[7] = '\r'; }, "byte 0: not a job bundle"},
    {"HeaderCutShort", [](Bytes& b) { b.resize(12); }, "byte 12: cut short in the bundle's header"},
    {"LaterVersion", [](Bytes& b) { Put16(b, 8, 2); }, "byte 8: a bundle of version 2"},
    {"HeaderReservedSet", [](Bytes& b) { Put16(b, 10, 1); }, "byte 10: reserved bytes"},
    {"NoEntries", [](Bytes& b) { Put32(b, 12, 0); }, "byte 12: 0 entries"},
    {"TooManyEntries", [](Bytes& b) { Put32(b, 12, kMaxBundleEntries + 1); },
     "byte 12: 1048577 entries"},
    {"MoreEntriesThanThere", [](Bytes& b) { Put32(b, 12, 4); },
     "byte 2458: cut short in the head of entry 4 of 4"},
    {"FewerEntriesThanThere", [](Bytes& b) { Put32(b, 12, 2); },
     "byte 1245: more bytes after the last entry"},
    {"UnknownKind", [](Bytes& b) { b[1228] = 3; }, "byte 1228: entry 2 of 3 is of the unknown kind 3"},
    {"FirstIsAPage",
     [](Bytes& b) {
       // Setting the type to 0 as well makes this a well-formed page, so it is the rule that the
       // first entry must be settings of type 17 that refuses it, reported at byte 17.
       b[16] = kBundlePageKind;
       b[17] = 0;
     },
     "byte 17: entry 1 is no settings of type 17"},
    {"FirstIsReplacementSettings", [](Bytes& b) { b[17] = 18; },
     "byte 17: entry 1 is no settings of type 17"},
    {"OtherSettingsType", [](Bytes& b) { b[1246] = 19; },
     "byte 1246: entry 3 of 3 is settings of type 19"},
    {"PageWithSettingsType", [](Bytes& b) { b[1229] = 17; },
     "byte 1229: entry 2 of 3 is a page with a settings type"},
    {"EntryReservedSet", [](Bytes& b) { Put16(b, 1230, 1); },
     "byte 1230: entry 2 of 3 has reserved bytes"},
    {"SettingsShorterThanItsBody", [](Bytes& b) { Put32(b, 20, 1199); },
     "byte 20: entry 1 of 3 is 1199 bytes long; settings must be 1200 to 65536"},
    {"SettingsBeyondTheLimit", [](Bytes& b) { Put32(b, 20, 65537); },
     "byte 20: entry 1 of 3 is 65537 bytes long"},
    {"EmptyPage", [](Bytes& b) { Put32(b, 1232, 0); },
     "byte 1232: entry 2 of 3 is 0 bytes long; a page must be 1 to"},
    {"PageBeyondFourGigabytes", [](Bytes& b) { Put32(b, 1236, 1); },
     "byte 1232: entry 2 of 3 is 4294967301 bytes long"},
    {"PageLongerThanTheFile", [](Bytes& b) { Put32(b, 1232, 6000); },
     "byte 2458: cut short in the data of entry 2 of 3 (4782 of its bytes are missing)"},
    {"LastEntryCutShort", [](Bytes& b) { b.pop_back(); },
     "byte 2457: cut short in the data of entry 3 of 3 (1 of its bytes are missing)"},
    {"EntryHeadCutShort", [](Bytes& b) { b.resize(1250); },
     "byte 1250: cut short in the head of entry 3 of 3"},
    {"BytesAfterTheLastEntry", [](Bytes& b) { b.push_back(0); },
     "byte 2458: more bytes after the last entry"},
};

class JobBundleDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(JobBundleDamage, IsRefusedWhereItLies) {
  Bytes bytes = GoodBundle();
  GetParam().apply(bytes);
  // With a step of 4096 every damaged bundle (at most 2459 bytes) arrives in one read, so the
  // reported byte comes from the reader's own count and not from where a read ended.
  MemorySource source(bytes, 4096);
  RecordingSink sink;
  std::string error;
  EXPECT_EQ(ReadBundle(source, sink, &error), BundleReadResult::Damaged);
  // rfind from position 0 only matches at the start, so this checks that the error begins with the
  // expected text.
  EXPECT_EQ(error.rfind(GetParam().error, 0), 0u) << error;
}

// The case names come from Damage.name, so each damage is reported under its own name.
INSTANTIATE_TEST_SUITE_P(Each, JobBundleDamage, ::testing::ValuesIn(kDamages),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(JobBundle, StopsWhenTheSourceOrTheSinkFails) {
  class FailingSource final : public BundleSource {
    // A source that fails on its first read must give SourceFailed, which is a different result
    // from reaching the end of the bundle.
    std::optional<std::size_t> Read(std::span<unsigned char>) override { return std::nullopt; }
  } failing;
  RecordingSink sink;
  std::string error;
  EXPECT_EQ(ReadBundle(failing, sink, &error), BundleReadResult::SourceFailed);

  class RefusingSink final : public BundleSink {
    bool BeginEntry(const BundleEntry&) override { return true; }
    // Because BeginEntry accepts, the failure comes from the first Data call, which shows that a
    // refused Data alone stops the read with SinkFailed.
    bool Data(std::span<const unsigned char>) override { return false; }
    bool EndEntry() override { return true; }
  } refusing;
  MemorySource source(GoodBundle(), 4096);
  EXPECT_EQ(ReadBundle(source, refusing, &error), BundleReadResult::SinkFailed);
}

}  // namespace
}  // namespace kvt
