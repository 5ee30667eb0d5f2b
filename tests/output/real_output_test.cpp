// The channel on the platform's real outputs: a file and a document of the local spooler,
// the real spool mutex (held during each write call and only then), a disk that fills up,
// and the start without a running replay server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "kvt/output_channel.h"
#include "output/system_calls.h"
#include "platform/fault_injection.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/spooler.h"
#include "platform/sync.h"
#include "scratch.h"

namespace kvt::output::testing {
namespace {

// Compares long byte strings without printing them whole.
void ExpectSameBytes(const std::string& actual, const std::string& expected) {
  EXPECT_EQ(actual.size(), expected.size());
  const auto mismatch = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  EXPECT_TRUE(mismatch.first == actual.end() && mismatch.second == expected.end())
      << "first difference at byte " << (mismatch.first - actual.begin());
}

class RealOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UsePrivateObjectFolder();
    baselineHandles_ = plat::OpenHandleCount();
  }

  void TearDown() override {
    plat::testing::ClearFaults();
    if (file_ != plat::kInvalidHandle) plat::CloseHandle(file_);
    if (spoolMutex_ != plat::kNoHandle) plat::CloseHandle(spoolMutex_);
    EXPECT_EQ(plat::OpenHandleCount(), baselineHandles_) << "a handle was left open";
  }

  // What the replay server does at its start.
  void CreateSpoolMutex() {
    spoolMutex_ = plat::CreateMutex(OUTPUT_SPOOL_MUTEX_NAME, false);
    ASSERT_NE(spoolMutex_, plat::kNoHandle);
  }

  OutputChannel* StartOnFile(const std::string& name) {
    file_ = plat::OpenFile((scratch_ / name).c_str(), plat::kGenericWrite, plat::kShareRead,
                           plat::Disposition::CreateAlways);
    EXPECT_NE(file_, plat::kInvalidHandle);
    return Start(OUTPUT_REQUEST_FILE, file_);
  }

  static OutputChannel* Start(std::uint32_t flags, plat::Handle target) {
    OutputRequest request{};
    request.requestFlags = flags;
    request.targetHandle = target;
    OutputChannel* channel = nullptr;
    EXPECT_EQ(static_cast<std::int16_t>(KVOUTStartPrinter(&request, &channel)), 1);
    return channel;
  }

  // A job's worth of writes of every kind; returns the bytes they make.
  static std::string WriteJob(OutputChannel* channel) {
    std::string expected;
    const OutputChannelTable& table = channel->table;
    EXPECT_EQ(table.outPrintf(channel, "@JOB START %s %l %T\r\n", "report", 2, 1500), 1);
    expected += "@JOB START report 2 1.5\r\n";
    const std::string small(10, 's');
    EXPECT_EQ(table.outWrite(channel, small.data(), 10), 1);
    expected += small;
    std::string block(10000, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i % 251);
    EXPECT_EQ(table.outWrite(channel, block.data(), 10000), 1);
    expected += block;
    for (int i = 0; i < 4097; ++i) {
      EXPECT_EQ(table.outWriteByte(channel, 'a' + i % 26), 1);
      expected += static_cast<char>('a' + i % 26);
    }
    EXPECT_EQ(table.outWriteString(channel, "@JOB END\r\n"), 1);
    expected += "@JOB END\r\n";
    return expected;
  }

  ScratchFolder scratch_;
  plat::Handle spoolMutex_ = plat::kNoHandle;
  plat::Handle file_ = plat::kInvalidHandle;
  std::uint32_t baselineHandles_ = 0;
};

TEST_F(RealOutputTest, FileReceivesEveryByteInOrder) {
  CreateSpoolMutex();
  OutputChannel* channel = StartOnFile("job.prn");
  plat::testing::ShortenNextWrite(1000, 2);  // one short write on the way
  const std::string expected = WriteJob(channel);
  EXPECT_EQ(channel->table.outClose(channel), 1);
  ExpectSameBytes(ReadFile(scratch_ / "job.prn"), expected);
}

TEST_F(RealOutputTest, SpoolerDocumentReceivesEveryByteInOrder) {
  CreateSpoolMutex();
  SetEnvironment("KVT_SYSTEM_FOLDER", scratch_.path().string());
  SetEnvironment("XDG_STATE_HOME", (scratch_ / "state").string());
  SetEnvironment("KVT_PRINTERS", (scratch_ / "printers.ini").string());
  WriteTextFile(scratch_ / "printers.ini",
                "[Channel Printer]\nPort=" + (scratch_ / "port.prn").string() + "\n");
  const plat::Handle printer = plat::OpenPrinter("Channel Printer");
  ASSERT_NE(printer, plat::kNoHandle);
  ASSERT_NE(plat::StartDocPrinter(printer, plat::DocumentInfo{"job", nullptr, "RAW"}), 0u);

  OutputChannel* channel = Start(OUTPUT_REQUEST_SPOOLER, printer);
  EXPECT_EQ(channel->mode, 0x40000003u);
  const std::string expected = WriteJob(channel);
  EXPECT_EQ(channel->table.outClose(channel), 1);

  // The output handle outlives the channel: the server ends the document afterwards.
  EXPECT_TRUE(plat::EndDocPrinter(printer));
  EXPECT_TRUE(plat::ClosePrinter(printer));
  ExpectSameBytes(ReadFile(scratch_ / "port.prn"), expected);
}

TEST_F(RealOutputTest, StartWithoutTheSpoolMutexYieldsZeroAndKeepsNothing) {
  file_ = plat::OpenFile((scratch_ / "job.prn").c_str(), plat::kGenericWrite, plat::kShareRead,
                         plat::Disposition::CreateAlways);
  ASSERT_NE(file_, plat::kInvalidHandle);
  const std::uint32_t handles = plat::OpenHandleCount();
  OutputRequest request{};
  request.requestFlags = OUTPUT_REQUEST_FILE;
  request.targetHandle = file_;
  OutputChannel* channel = nullptr;
  EXPECT_EQ(static_cast<std::int16_t>(KVOUTStartPrinter(&request, &channel)), 0);
  EXPECT_EQ(channel, nullptr);
  EXPECT_EQ(plat::OpenHandleCount(), handles);
}

TEST_F(RealOutputTest, FullDiskFailsTheChannelForGood) {
  CreateSpoolMutex();
  OutputChannel* channel = StartOnFile("job.prn");
  ASSERT_EQ(channel->table.outWriteString(channel, "kept"), 1);
  ASSERT_EQ(channel->table.outFlush(channel), 1);
  plat::testing::FailNextCall(plat::testing::Call::Write, plat::Error::DiskFull);
  const std::string block(5000, 'x');
  EXPECT_EQ(channel->table.outWrite(channel, block.data(), 5000), 0);
  EXPECT_EQ(channel->mode & OUTPUT_MODE_OPEN, 0u);
  EXPECT_EQ(channel->table.outWriteString(channel, "lost"), 0);
  EXPECT_EQ(channel->table.outFlush(channel), 0);
  EXPECT_EQ(static_cast<std::int16_t>(channel->table.outClose(channel)), -1);
  EXPECT_EQ(ReadFile(scratch_ / "job.prn"), "kept");
}

// Whether another thread can take the spool mutex now.
plat::WaitResult ProbeFromAnotherThread() {
  plat::WaitResult result = plat::WaitResult::Failed;
  std::thread prober([&result] {
    const plat::Handle mutex = plat::OpenMutex(OUTPUT_SPOOL_MUTEX_NAME);
    result = plat::Wait(mutex, 0);
    if (result == plat::WaitResult::Signalled) plat::ReleaseMutex(mutex);
    plat::CloseHandle(mutex);
  });
  prober.join();
  return result;
}

// The probe at the moment of each write call.
std::vector<plat::WaitResult> probes;

bool ProbingWrite(plat::Handle, const void*, std::uint32_t count, std::uint32_t* accepted) {
  probes.push_back(ProbeFromAnotherThread());
  *accepted = count < 1500 ? count : 1500;
  return true;
}

TEST_F(RealOutputTest, SpoolMutexIsHeldForEachWriteCallOnly) {
  CreateSpoolMutex();
  OutputChannel* channel = StartOnFile("job.prn");
  const SystemCalls saved = gSystem;
  gSystem.writeFile = ProbingWrite;
  probes.clear();
  const std::string block(4000, 'm');
  EXPECT_EQ(channel->table.outWrite(channel, block.data(), 4000), 1);
  EXPECT_EQ(channel->table.outFlush(channel), 1);
  gSystem = saved;

  EXPECT_EQ(probes, std::vector<plat::WaitResult>(3, plat::WaitResult::TimedOut));
  EXPECT_EQ(ProbeFromAnotherThread(), plat::WaitResult::Signalled);  // released after each
  EXPECT_EQ(channel->table.outClose(channel), 1);
}

}  // namespace
}  // namespace kvt::output::testing
