// The job stream's reader: the reference stream read field by field, every validation rule on
// one damaged copy of it with the offset where it breaks, job-language lines, and fields that a
// later writer may add.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "job_stream_samples.h"

namespace kvt::decode::testing {
namespace {

// Wraps the bytes in a MemorySource and runs the reader over them. An empty optional means the
// whole stream was accepted; otherwise the ReadError carries the byte offset and the reason text
// that the cases below check.
std::optional<ReadError> Read(const Bytes& bytes, RecordingSink& sink) {
  MemorySource source(bytes);
  return ReadJobStream(source, sink);
}

TEST(JobStreamReader, ReadsTheReferenceStreamFieldByField) {
  RecordingSink sink;
  const std::optional<ReadError> error = Read(ReferenceStream(), sink);
  ASSERT_FALSE(error) << error->offset << ": " << error->reason;
  // L, O, P, P, C: the job-language line, the open, the two pages and the close. A P is recorded
  // only at PageEnd, so each page counts once, after all its data has arrived.
  EXPECT_EQ(sink.order, "LOPPC");

  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_EQ(sink.lines[0].text, "@JOB");
  EXPECT_EQ(sink.lines[0].offset, 0u);

  const OpenEvent& open = sink.opens.at(0);
  EXPECT_EQ(open.offset, kRefOpen);
  EXPECT_EQ(open.handle, 7u);
  EXPECT_EQ(open.modelId, 0x0101);
  EXPECT_EQ(open.copies, 2);
  EXPECT_EQ(open.collate, 1);
  EXPECT_EQ(open.paperCode, 9);
  EXPECT_EQ(open.secondPaper, 11);
  EXPECT_TRUE(open.DoubleSheet());
  EXPECT_TRUE(open.ReverseOrder());
  EXPECT_EQ(open.selector, 1);
  EXPECT_EQ(open.arrangement, 3);
  EXPECT_EQ(open.duplexWord, 0x0100);
  EXPECT_EQ(open.formOutput, 0);
  EXPECT_EQ(open.formValue, 77u);
  EXPECT_EQ(open.pagesPerSheet, 4);

  // The second page is the blank one at kRefBlank. Its sink entry has an empty data string because
  // no PageData reached it.
  ASSERT_EQ(sink.pages.size(), 2u);
  const PageEvent& page = sink.pages[0].event;
  EXPECT_EQ(page.offset, kRefPage);
  EXPECT_EQ(page.name, "P1.TMP");
  EXPECT_EQ(page.settingsName, "S1.TMP");
  EXPECT_EQ(page.size, 3u);
  EXPECT_TRUE(page.Disposable());
  EXPECT_TRUE(page.Linked());
  EXPECT_FALSE(page.Blank());
  EXPECT_EQ(sink.pages[0].data, "abc");
  EXPECT_EQ(sink.pages[1].event.offset, kRefBlank);
  EXPECT_TRUE(sink.pages[1].event.Blank());
  EXPECT_EQ(sink.pages[1].data, "");

  EXPECT_EQ(sink.closes.at(0).offset, kRefClose);
  EXPECT_EQ(sink.closes.at(0).pages, 2u);
}

// One damage case. `apply` changes a fresh copy of the reference stream, and the reader must stop
// at `offset` with a reason that contains `reason`.
struct Damage {
  const char* what;
  std::function<void(Bytes&)> apply;
  std::uint64_t offset;  // where the reader must say the stream broke
  const char* reason;    // a part of the reason it gives
};

// Overwrites two bytes in place, low byte first like Append16. This lets a case change a frame's
// fields size or a page's name length without rebuilding the stream.
void Put16(Bytes& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<unsigned char>(value);
  bytes[at + 1] = static_cast<unsigned char>(value >> 8);
}
void Cut(Bytes& bytes, std::size_t size) { bytes.resize(size); }

TEST(JobStreamReader, ReportsWhereADamagedStreamBreaks) {
  // Offsets come from the reference layout: data starts 16 frame bytes plus the fields after a
  // record's start. For example, a page data size of 4 puts the expected end mark at 58 + 16 + 20
  // + 4 = 98. A broken mark turns the frame into text, and the first binary byte (the version 1 at
  // kRefOpen + 5) is where it breaks.
  const Damage cases[] = {
      {"a binary byte outside records", [](Bytes& s) { s[0] = 0; }, 0, "neither a record"},
      {"a line without its line end", [](Bytes& s) { Cut(s, 3); }, 3, "ends inside a job-language"},
      {"a line over 4096 bytes",
       [](Bytes& s) { s.insert(s.begin(), 4100, 'x'); }, 4096, "longer than 4096"},
      {"a broken mark reads as text", [](Bytes& s) { s[kRefOpen + 3] = 'Z'; }, kRefOpen + 5,
       "neither a record"},
      {"an unknown record type", [](Bytes& s) { s[kRefOpen + 4] = 'Q'; }, kRefOpen + 4,
       "unknown record type"},
      {"an unknown version", [](Bytes& s) { s[kRefOpen + 5] = 2; }, kRefOpen + 5,
       "unknown record version"},
      {"open fields too short", [](Bytes& s) { Put16(s, kRefOpen + 6, 31); }, kRefOpen + 6,
       "fields size"},
      {"fields over 1024 bytes", [](Bytes& s) { Put16(s, kRefPage + 6, 1025); }, kRefPage + 6,
       "fields size"},
      {"data in a close record", [](Bytes& s) { s[kRefClose + 8] = 1; }, kRefClose + 8,
       "data in a record"},
      {"a page longer than its data", [](Bytes& s) { s[kRefPage + 8] = 4; }, kRefPage + 16 + 20 + 4,
       "no end mark"},
      {"a page the module could not read whole", [](Bytes& s) { s[kRefPage + 42] = 'X'; },
       kRefPage + 39, "incomplete"},
      {"an open end mark that is wrong", [](Bytes& s) { s[kRefOpen + 51] = 'X'; }, kRefOpen + 48,
       "no end mark"},
      {"a page of other settings", [](Bytes& s) { s[kRefBlank + 16] = 8; }, kRefBlank + 16,
       "handle 8"},
      {"a settings name over 39 bytes", [](Bytes& s) { s[kRefPage + 21] = 40; }, kRefPage + 21,
       "settings name longer"},
      {"names past the fields", [](Bytes& s) { Put16(s, kRefPage + 22, 7); }, kRefPage + 22,
       "names longer"},
      {"a page name with a folder", [](Bytes& s) { s[kRefPage + 25] = '/'; }, kRefPage + 24,
       "plain file name"},
      {"a blank page with data", [](Bytes& s) { s[kRefPage + 20] = 0x01; }, kRefPage + 20,
       "blank page with"},
      {"a close that miscounts", [](Bytes& s) { s[kRefClose + 20] = 3; }, kRefClose + 20,
       "counts 3 pages"},
      {"a page after the close",
       [](Bytes& s) {
         // Copies the blank page record (bytes 101 to 128) onto the end, so the second copy starts
         // at kRefSize = 157, after settings 7 were closed.
         Bytes page(s.begin() + kRefBlank, s.begin() + kRefClose);
         s.insert(s.end(), page.begin(), page.end());
       },
       kRefSize, "page outside settings"},
      {"settings opened twice",
       [](Bytes& s) {
         // Copies the open record (bytes 6 to 57) and inserts it at kRefPage, so a second open of
         // handle 7 starts at byte 58 while the first is still open.
         Bytes open(s.begin() + kRefOpen, s.begin() + kRefPage);
         s.insert(s.begin() + kRefPage, open.begin(), open.end());
       },
       kRefPage, "opened while settings 7"},
      {"the end inside a frame", [](Bytes& s) { Cut(s, kRefPage + 10); }, kRefPage + 10,
       "inside a record frame"},
      {"the end inside the fields", [](Bytes& s) { Cut(s, kRefPage + 30); }, kRefPage + 30,
       "inside a record's fields"},
      {"the end inside the data", [](Bytes& s) { Cut(s, kRefPage + 37); }, kRefPage + 37,
       "inside the data of page P1.TMP"},
      {"the end before an end mark", [](Bytes& s) { Cut(s, kRefPage + 41); }, kRefPage + 41,
       "before a record's end mark"},
      {"the end with settings open", [](Bytes& s) { Cut(s, kRefClose); }, kRefClose,
       "while settings 7 are open"},
  };
  for (const Damage& damage : cases) {
    SCOPED_TRACE(damage.what);
    // Each case starts from an untouched reference stream, so one case's damage never carries into
    // the next.
    Bytes stream = ReferenceStream();
    damage.apply(stream);
    RecordingSink sink;
    const std::optional<ReadError> error = Read(stream, sink);
    // An ASSERT ends the whole test, not only this case, if the reader accepts a damaged stream.
    // `error` must not be read when it is empty.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->offset, damage.offset) << error->reason;
    EXPECT_NE(error->reason.find(damage.reason), std::string::npos) << error->reason;
  }
}

TEST(JobStreamReader, AcceptsLinesBetweenRecordsAndFieldsAddedLater) {
  Bytes stream = ReferenceStream();
  // Two more bytes of open fields, which this reader skips.
  Put16(stream, kRefOpen + 6, 34);
  // The two extra bytes go at 6 + 16 + 32 = 54, just before the open record's end mark. Every
  // later offset moves by 2.
  stream.insert(stream.begin() + kRefOpen + 16 + 32, {0xAB, 0xCD});
  // Two lines ended by a bare \n, with ESC and tab inside the first one. The second line is empty.
  const std::string lines = "\x1B%-12345X@PJL\tEOJ\n\n";
  stream.insert(stream.end(), lines.begin(), lines.end());

  RecordingSink sink;
  const std::optional<ReadError> error = Read(stream, sink);
  ASSERT_FALSE(error) << error->offset << ": " << error->reason;
  EXPECT_EQ(sink.order, "LOPPCLL");
  EXPECT_EQ(sink.opens.at(0).pagesPerSheet, 4);
  EXPECT_EQ(sink.pages.at(0).data, "abc");
  EXPECT_EQ(sink.lines.at(1).text, "\x1B%-12345X@PJL\tEOJ");
  // The appended text starts at the stream's old end, 157, plus the 2 inserted bytes.
  EXPECT_EQ(sink.lines.at(1).offset, kRefSize + 2);
  EXPECT_EQ(sink.lines.at(2).text, "");
}

TEST(JobStreamReader, HandsLargePagesOverInBlocksAndReportsAFailedRead) {
  // 3 MiB of data: more than the reader's buffer holds at once.
  Bytes stream;
  // Open record with 32 zero field bytes except the handle's low byte at 16, which makes handle 1.
  AppendFrame(stream, 'O', 32, 0);
  stream.insert(stream.end(), 32, 0);
  stream[16] = 1;
  AppendText(stream, "KVJE");
  // 3 MiB + 7 = 3145735 bytes. The size is odd, so no power-of-two block size divides it evenly.
  const std::size_t dataSize = (3u << 20) + 7;
  // The 9 field bytes are the 4-byte handle, the flags, the settings name length 0, the 2-byte
  // page name length 1 and the name "P".
  AppendFrame(stream, 'P', 9, dataSize);
  Append32(stream, 1);
  stream.push_back(0);
  stream.push_back(0);
  Append16(stream, 1);
  stream.push_back('P');
  // Each byte is i * 7 truncated to a byte. A block handed over twice, skipped or out of order
  // would break the comparison below.
  for (std::size_t i = 0; i < dataSize; ++i) stream.push_back(static_cast<unsigned char>(i * 7));
  AppendText(stream, "KVJE");
  AppendFrame(stream, 'C', 8, 0);
  Append32(stream, 1);
  Append32(stream, 1);
  AppendText(stream, "KVJE");

  RecordingSink sink;
  ASSERT_FALSE(Read(stream, sink));
  ASSERT_EQ(sink.pages.size(), 1u);
  EXPECT_EQ(sink.pages[0].data.size(), dataSize);
  // The data starts after the open frame and fields (16 + 32), its end mark (4), and the page
  // frame and fields (16 + 9), which is byte 77.
  const auto data = stream.begin() + 16 + 32 + 4 + 16 + 9;
  EXPECT_TRUE(Bytes(sink.pages[0].data.begin(), sink.pages[0].data.end()) ==
              Bytes(data, data + static_cast<std::ptrdiff_t>(dataSize)));

  // A source whose every read fails at once with nothing done. The reader must turn this into an
  // error at offset 0 rather than treat it as an empty stream.
  struct FailingSource final : ByteSource {
    bool Read(unsigned char*, std::size_t, std::size_t* done) override {
      *done = 0;
      return false;
    }
  } failing;
  RecordingSink none;
  const std::optional<ReadError> error = ReadJobStream(failing, none);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->offset, 0u);
  EXPECT_NE(error->reason.find("cannot be read"), std::string::npos);
}

}  // namespace
}  // namespace kvt::decode::testing
