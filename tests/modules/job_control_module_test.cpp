// kvtjc as the despooler drives it: found through the sample driver INI with the output channel
// kvtout, its four ordinals called with a channel on a file, and the file read back by the
// decoder's reader: every record, every page byte, the refusals and a page cut short.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/scratch_space.h"
#include "common/byte_order.h"
#include "common/module_directory.h"
#include "despool/settings_body.h"
#include "job_stream_samples.h"
#include "kvt/job_details.h"
#include "platform/fault_injection.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/module.h"
#include "platform/sync.h"

namespace kvt::decode::testing {
namespace {

// Codes that GetModulePath looks up in the driver INI to find each module's file. Code 10 is the
// output channel module and code 28 is the job control module under test.
constexpr std::uint16_t kOutputModuleCode = 10;
constexpr std::uint16_t kJobControlModuleCode = 28;
// Both module paths are resolved from this one INI in the build's binary folder, so the test uses
// the same driver layout the despooler reads.
const std::string kDriverIni = std::string(KVT_BIN_DIR) + "/driver.ini";

using Body = std::vector<unsigned char>;

// A settings body with the fields the module reports.
Body MakeBody(std::int16_t copies, std::uint8_t layoutBits, std::uint16_t selector,
              std::uint16_t duplexWord) {
  // The body starts zeroed, so every field not set here reads as zero. The model id and first
  // paper code are fixed values that the first test checks come back unchanged. Copies are stored
  // as unsigned 16 bits, so -1 is written as 0xFFFF and must decode back to -1.
  Body body(SETTINGS_BODY_SIZE, 0);
  StoreLe16(body.data() + body::kCopies, static_cast<std::uint16_t>(copies));
  body[body::kLayoutBits] = layoutBits;
  StoreLe16(body.data() + body::kLayoutSelector, selector);
  StoreLe16(body.data() + body::kDuplexWord, duplexWord);
  StoreLe16(body.data() + body::kModelId, 0x0203);
  StoreLe16(body.data() + body::kFirstPaperCode, 9);
  return body;
}

// Byte i is (i*31 + seed) mod 253. For seed 1 the bytes run 1, 32, 63, and so on. The values
// include zero bytes, so a copy that stopped at a NUL would show. Different seeds give each job
// distinct content.
std::string PatternData(std::size_t size, unsigned seed) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 31 + seed) % 253);
  return data;
}

// SetUp loads both modules and resolves their entries. Each test then starts a channel on a file,
// drives open, page and close through the job control module, ends the channel, and decodes the
// file to check what was written.
class JobControlModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The replay server creates the spool mutex; the channel refuses to start without it.
    spoolMutex_ = plat::CreateMutex(OUTPUT_SPOOL_MUTEX_NAME, false);
    ASSERT_NE(spoolMutex_, plat::kNoHandle);
    // The modules load only after the mutex exists. If either load fails, the assertion ends the
    // test, and TearDown unloads only the modules that are non-null.
    jobControl_ = Load(kJobControlModuleCode);
    output_ = Load(kOutputModuleCode);
    ASSERT_TRUE(jobControl_ && output_);
    // Each ordinal is cast to the entry type the despooler calls it by. The output channel's start
    // entry is ordinal 1 of the output module.
    open_ = reinterpret_cast<JobControlOpenSettingsEntry>(
        plat::FindEntryByOrdinal(jobControl_, JOB_CONTROL_OPEN_SETTINGS_ORDINAL));
    close_ = reinterpret_cast<JobControlCloseSettingsEntry>(
        plat::FindEntryByOrdinal(jobControl_, JOB_CONTROL_CLOSE_SETTINGS_ORDINAL));
    page_ = reinterpret_cast<JobControlPageEntry>(
        plat::FindEntryByOrdinal(jobControl_, JOB_CONTROL_PAGE_ORDINAL));
    startOutput_ = reinterpret_cast<OutputStartPrinterEntry>(plat::FindEntryByOrdinal(output_, 1));
    ASSERT_TRUE(open_ && close_ && page_ && startOutput_);
  }

  // Faults are cleared first, so an injected failure left unconsumed by one test cannot hit the
  // unloads or the next test.
  void TearDown() override {
    plat::testing::ClearFaults();
    if (jobControl_) {
      EXPECT_TRUE(plat::UnloadModule(jobControl_));
    }
    if (output_) {
      EXPECT_TRUE(plat::UnloadModule(output_));
    }
    if (spoolMutex_ != plat::kNoHandle) plat::CloseHandle(spoolMutex_);
  }

  // A lookup failure or an unloadable module both yield nullptr, which SetUp's assertion turns
  // into a failed test.
  static plat::Module Load(std::uint16_t code) {
    char path[1024] = {};
    if (!GetModulePath(0, code, path, sizeof path, kDriverIni.c_str())) return nullptr;
    return plat::LoadModule(path);
  }

  // A channel on a new file, as the despooler's worker opens it.
  struct Output {
    // startOutput_ fills in the channel. The test keeps ownership of the file handle and closes it
    // itself in EndOutput.
    std::string path;
    plat::Handle file = plat::kInvalidHandle;
    OutputChannel* channel = nullptr;
  };
  // The file is created or truncated with share-read access, then handed to the output module as a
  // file target. A start result of 1 means success. The Output is returned even on failure, so
  // later checks report the problem instead of crashing here.
  Output StartOutput(const std::string& name) const {
    Output output;
    output.path = scratch_.Path(name);
    output.file = plat::OpenFile(output.path.c_str(), plat::kGenericWrite, plat::kShareRead,
                                 plat::Disposition::CreateAlways);
    EXPECT_NE(output.file, plat::kInvalidHandle);
    OutputRequest request{};
    request.requestFlags = OUTPUT_REQUEST_FILE;
    request.targetHandle = output.file;
    EXPECT_EQ(static_cast<std::int16_t>(startOutput_(&request, &output.channel)), 1);
    return output;
  }
  // The channel is closed through its own function table before the file handle it writes to. Both
  // calls must happen before the file is decoded.
  static void EndOutput(Output& output) {
    EXPECT_EQ(static_cast<std::int16_t>(output.channel->table.outClose(output.channel)), 1);
    plat::CloseHandle(output.file);
  }

  // A page piece: the page header (settings name at 312, linked-file flag at 20), then `data`.
  std::string Piece(const std::string& name, const std::string& settingsName,
                    const std::string& data, std::uint32_t linkFlag = 0) const {
    // The header is zeroed, so a settings name shorter than the space after offset 312 is
    // NUL-terminated. The 16-byte signature leads the header and the link flag is stored
    // little-endian. The piece stays on disk for the module to read by path.
    Bytes bytes(PAGE_HEADER_SIZE, 0);
    std::memcpy(bytes.data(), "ORVELPrintDriver", 16);
    StoreLe32(bytes.data() + 20, linkFlag);
    std::memcpy(bytes.data() + 312, settingsName.data(), settingsName.size());
    bytes.insert(bytes.end(), data.begin(), data.end());
    const std::string path = scratch_.Path(name);
    test::WriteBytes(path, bytes);
    return path;
  }

  // The whole output file is read into memory and decoded into a recording sink. The sink is
  // returned even when reading stops with an error, so a test can check the records that came
  // before it.
  static RecordingSink Decode(const std::string& path, std::optional<ReadError>* error) {
    const std::vector<unsigned char> bytes = test::ReadBytes(path);
    RecordingSink sink;
    MemorySource source(bytes);
    *error = ReadJobStream(source, sink);
    return sink;
  }

  test::ScratchSpace scratch_;
  plat::Handle spoolMutex_ = plat::kNoHandle;
  plat::Module jobControl_ = nullptr;
  plat::Module output_ = nullptr;
  JobControlOpenSettingsEntry open_ = nullptr;
  JobControlCloseSettingsEntry close_ = nullptr;
  JobControlPageEntry page_ = nullptr;
  OutputStartPrinterEntry startOutput_ = nullptr;
};

// Ordinal 3 must exist, while ordinals 0 and 5 on either side of the range must not.
TEST_F(JobControlModuleTest, ExportsOrdinalsOneToFourOnly) {
  EXPECT_NE(plat::FindEntryByOrdinal(jobControl_, JOB_CONTROL_ORDINAL_3), nullptr);
  EXPECT_EQ(plat::FindEntryByOrdinal(jobControl_, 0), nullptr);
  EXPECT_EQ(plat::FindEntryByOrdinal(jobControl_, 5), nullptr);
}

TEST_F(JobControlModuleTest, WritesEverySettingsOpeningPageAndCloseThatDecodeBackByteForByte) {
  // Pages across the module's block size, an empty page, a blank, and two settings.
  const std::string big = PatternData((1u << 20) + 4099, 1);
  const std::string small = PatternData(5000, 2);
  const std::string pieces[] = {Piece("P0001.TMP", "S0001.TMP", big, 1),
                                Piece("P0002.TMP", "S0001.TMP", ""),
                                Piece("P0003.TMP", "S0002.TMP", small)};
  Output output = StartOutput("job.prn");

  // With the layout-selector-valid bit set, selector 1 is kept, and together with the double-sheet
  // bit it decodes as 4 pages per sheet. This contrasts with the second body.
  Body first = MakeBody(3, body::kDoubleSheetBit | body::kLayoutSelectorValidBit, 1, 0x0100);
  const std::uint32_t handle1 = open_(first.data(), 0, output.channel, 0, 0);
  ASSERT_NE(handle1, 0u);
  EXPECT_EQ(page_(handle1, pieces[0].c_str(), 1, 0), 1u);
  // A null path makes a blank page: no piece is read, yet it is still recorded and counted.
  EXPECT_EQ(page_(handle1, nullptr, 1, 0), 1u);
  EXPECT_EQ(page_(handle1, pieces[1].c_str(), 0, 0), 1u);
  EXPECT_EQ(page_(handle1, nullptr, 0, 0), 1u);
  EXPECT_EQ(close_(handle1), 1u);
  // Selector 3 is not valid without bit 3: one page per sheet, layout value 0.
  Body second = MakeBody(-1, 0, 3, 0);
  const std::uint32_t handle2 = open_(second.data(), 0, output.channel, 0, 0);
  // Two opens on the same channel must get distinct handles, because the decoder ties pages and
  // closes to the handle in each record.
  ASSERT_NE(handle2, handle1);
  EXPECT_EQ(page_(handle2, pieces[2].c_str(), 1, 0), 1u);
  EXPECT_EQ(close_(handle2), 1u);
  // The second close returns 0 and writes nothing; the order string below holds exactly one C
  // after the second open.
  EXPECT_EQ(close_(handle2), 0u) << "a handle is closed once";
  EndOutput(output);

  std::optional<ReadError> error;
  const RecordingSink sink = Decode(output.path, &error);
  // gtest evaluates the streamed message only when the assertion fails, so error is dereferenced
  // only when it holds a value.
  ASSERT_FALSE(error) << error->offset << ": " << error->reason;
  EXPECT_EQ(sink.order, "OPPPPCOPC");

  const OpenEvent& open1 = sink.opens.at(0);
  EXPECT_EQ(open1.handle, handle1);
  EXPECT_EQ(open1.copies, 3);
  EXPECT_EQ(open1.selector, 1);
  EXPECT_TRUE(open1.DoubleSheet());
  EXPECT_EQ(open1.pagesPerSheet, 4);
  EXPECT_EQ(open1.duplexWord, 0x0100);
  EXPECT_EQ(open1.modelId, 0x0203);
  EXPECT_EQ(open1.paperCode, 9);
  const OpenEvent& open2 = sink.opens.at(1);
  EXPECT_EQ(open2.copies, -1);
  EXPECT_EQ(open2.selector, 0);
  EXPECT_FALSE(open2.DoubleSheet());
  EXPECT_EQ(open2.pagesPerSheet, 1);

  // The flags follow from the calls. A null path sets 0x01, a third argument of 1 sets 0x02, and a
  // header link flag of 1 sets 0x04. So the first piece gives 0x02|0x04 = 0x06, and the first
  // blank gives 0x01|0x02 = 0x03.
  const struct {
    const char* name;
    const char* settingsName;
    const std::string* data;
    std::uint8_t flags;
  } expected[] = {
      {"P0001.TMP", "S0001.TMP", &big, 0x06}, {"", "", nullptr, 0x03},
      {"P0002.TMP", "S0001.TMP", nullptr, 0x00}, {"", "", nullptr, 0x01},
      {"P0003.TMP", "S0002.TMP", &small, 0x02},
  };
  ASSERT_EQ(sink.pages.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const RecordingSink::Page& page = sink.pages[i];
    EXPECT_EQ(page.event.name, expected[i].name);
    EXPECT_EQ(page.event.settingsName, expected[i].settingsName);
    EXPECT_EQ(page.event.flags, expected[i].flags);
    // A null data pointer stands for an empty page, which covers both the blanks and the empty
    // piece.
    const std::string data = expected[i].data ? *expected[i].data : std::string();
    EXPECT_EQ(page.event.size, data.size());
    EXPECT_TRUE(page.data == data) << "page data differs";
  }
  // Close records count every page call under the handle, blanks and the empty piece included: 4
  // for the first handle, 1 for the second.
  EXPECT_EQ(sink.closes.at(0).pages, 4u);
  EXPECT_EQ(sink.closes.at(1).pages, 1u);
  // The module leaves the pieces to the despooler.
  for (const std::string& piece : pieces) EXPECT_TRUE(std::filesystem::exists(piece));
}

TEST_F(JobControlModuleTest, RefusesPagesItCannotPrintAndKeepsTheStreamSound) {
  // A header filled with 'n' leaves no zero byte after offset 312, so the settings name has no
  // end.
  Bytes unterminated(PAGE_HEADER_SIZE, 'n');
  test::WriteBytes(scratch_.Path("NONAME.TMP"), unterminated);
  test::WriteBytes(scratch_.Path("SHORT.TMP"), Bytes(PAGE_HEADER_SIZE - 1, 0));
  const struct {
    const char* what;
    std::string path;
  } refused[] = {
      {"a missing piece", scratch_.Path("GONE.TMP")},
      {"a piece shorter than its header", scratch_.Path("SHORT.TMP")},
      {"a header whose settings name has no end", scratch_.Path("NONAME.TMP")},
      {"a path that names no file", scratch_.Folder() + "/"},
  };
  Output output = StartOutput("job.prn");
  Body body = MakeBody(1, 0, 0, 0);
  const std::uint32_t handle = open_(body.data(), 0, output.channel, 0, 0);
  const std::string good = Piece("GOOD.TMP", "S.TMP", "data");
  // Each refused call returns 0. The "OPC" order below shows that none of them left a record or
  // any bytes in the stream.
  for (const auto& page : refused) {
    EXPECT_EQ(page_(handle, page.path.c_str(), 1, 0), 0u) << page.what;
  }
  // The unknown handle is refused even though its piece is valid, and the same piece is then
  // accepted under the real handle.
  EXPECT_EQ(page_(handle + 1000, good.c_str(), 1, 0), 0u) << "an unknown handle";
  EXPECT_EQ(page_(handle, good.c_str(), 1, 0), 1u);
  EXPECT_EQ(close_(handle + 1000), 0u);
  EXPECT_EQ(close_(handle), 1u);
  // An open with a null body or a null channel is refused, and no open record appears in the
  // stream.
  EXPECT_EQ(open_(nullptr, 0, output.channel, 0, 0), 0u);
  EXPECT_EQ(open_(body.data(), 0, nullptr, 0, 0), 0u);
  EndOutput(output);

  std::optional<ReadError> error;
  const RecordingSink sink = Decode(output.path, &error);
  ASSERT_FALSE(error) << error->offset << ": " << error->reason;
  EXPECT_EQ(sink.order, "OPC");
  EXPECT_EQ(sink.pages.at(0).data, "data");
}

TEST_F(JobControlModuleTest, APieceThatCannotBeReadWholeIsRefusedAndMarkedIncomplete) {
  const std::string piece = Piece("P1.TMP", "S.TMP", PatternData(100000, 3));
  Output output = StartOutput("job.prn");
  Body body = MakeBody(1, 0, 0, 0);
  const std::uint32_t handle = open_(body.data(), 0, output.channel, 0, 0);
  // A piece that cannot be mapped is read: the header is the first read, the data the second.
  plat::testing::FailNextCall(plat::testing::Call::Map, plat::Error::NoMemory);
  plat::testing::FailNextCall(plat::testing::Call::Read, plat::Error::Io, 2);
  EXPECT_EQ(page_(handle, piece.c_str(), 1, 0), 0u);
  // Close still succeeds after the refused page; the decoder stops at the incomplete page, so the
  // close is never seen.
  EXPECT_EQ(close_(handle), 1u);
  EndOutput(output);

  std::optional<ReadError> error;
  const RecordingSink sink = Decode(output.path, &error);
  ASSERT_TRUE(error);
  EXPECT_NE(error->reason.find("page P1.TMP is incomplete"), std::string::npos) << error->reason;
  // Open record (52 bytes), then the page's frame, fields and data.
  EXPECT_EQ(error->offset, 52u + 16 + 8 + 6 + 5 + 100000);
  EXPECT_EQ(sink.order, "O");
}

TEST_F(JobControlModuleTest, JobsPrintingAtOnceKeepTheirOwnSettings) {
  constexpr int kJobs = 2;
  constexpr int kPages = 20;
  std::vector<std::string> data;
  for (int job = 0; job < kJobs; ++job) data.push_back(PatternData(70000 + job, job));
  std::vector<Output> outputs;
  // All outputs are started before any thread runs, so the vector never reallocates while the
  // threads hold references to its elements.
  for (int job = 0; job < kJobs; ++job) outputs.push_back(StartOutput("job" + std::to_string(job)));
  std::vector<std::thread> threads;
  for (int job = 0; job < kJobs; ++job) {
    const std::string piece = Piece("P" + std::to_string(job), "S", data[job]);
    // The piece path is captured by copy because the loop's local string is gone before the thread
    // finishes. The data and outputs vectors are captured by reference and are not resized after
    // this point.
    threads.emplace_back([&, job, piece] {
      Body body = MakeBody(static_cast<std::int16_t>(job + 1), 0, 0, 0);
      for (int round = 0; round < 2; ++round) {
        const std::uint32_t handle = open_(body.data(), 0, outputs[job].channel, 0, 0);
        // Results are not checked inside the threads; every check is made on the decoded file
        // after join.
        for (int i = 0; i < kPages; ++i) page_(handle, piece.c_str(), 0, 0);
        close_(handle);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int job = 0; job < kJobs; ++job) {
    SCOPED_TRACE(job);
    // Each channel is ended only after both threads have joined, so no close can race a page still
    // being written.
    EndOutput(outputs[job]);
    std::optional<ReadError> error;
    const RecordingSink sink = Decode(outputs[job].path, &error);
    ASSERT_FALSE(error) << error->offset << ": " << error->reason;
    // The exact order shows that no record from the other job landed in this file. The page checks
    // below show that each page holds only this job's data.
    EXPECT_EQ(sink.order, "O" + std::string(kPages, 'P') + "CO" + std::string(kPages, 'P') + "C");
    EXPECT_EQ(sink.opens.at(0).copies, job + 1);
    for (const RecordingSink::Page& page : sink.pages) {
      EXPECT_EQ(page.event.name, "P" + std::to_string(job));
      EXPECT_TRUE(page.data == data[job]);
    }
  }
}

}  // namespace
}  // namespace kvt::decode::testing
