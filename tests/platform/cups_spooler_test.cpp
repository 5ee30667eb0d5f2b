// The spooler's CUPS backend against a real, private CUPS scheduler whose raw queues print to a
// network printer that the test runs: documents arrive byte for byte, job and printer
// information come back from the scheduler, a document that fails is cancelled and never
// printed, and the scheduler's refusals take the interface's failure paths.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/spooler.h"
#include "printer_handle.h"
#include "support/private_scheduler.h"
#include "support/tcp_sink.h"

namespace {

using kvt_test::Printer;
using kvt_test::WriteWhole;
using kvt::test::PrivateScheduler;
using kvt::test::TcpSink;

// The scheduler refuses a document larger than this.
constexpr int kRequestLimit = 1 << 20;
constexpr int kCancelled = 7;

std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 256);
  return bytes;
}



class CupsSpooler : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scheduler_ = PrivateScheduler::Start("LimitRequestBody " + std::to_string(kRequestLimit), &whyNot_);
    if (!scheduler_) return;
    sink_ = std::make_unique<TcpSink>();
    const std::string device = "socket://127.0.0.1:" + std::to_string(sink_->Port());
    const std::vector<std::vector<std::string>> commands = {
        {"lpadmin", "-p", "kvt", "-E", "-v", device, "-m", "raw", "-D", "second floor"},
        {"lpadmin", "-p", "closed", "-E", "-v", device, "-m", "raw"},
        {"cupsreject", "closed"},
        {"lpadmin", "-p", "other", "-E", "-v",
         "socket://operator:hunter2@127.0.0.1:" + std::to_string(sink_->Port()), "-m", "raw"},
    };
    for (const auto& command : commands) {
      std::string output;
      if (PrivateScheduler::Run(command, &output) != 0) {
        setupError_ += command[0] + " " + command[2] + ": " + output;
      }
    }
    const std::string printers = scheduler_->Folder() + "/printers.ini";
    std::ofstream(printers) << "[Shop Floor]\nCupsDestination=kvt\nDriver=Vantra 1200\n"
                               "DriverPath=D:\\DRV\\VANTRA.DRV\nComment=not used for CUPS\n"
                               "Port=/dev/null\n"
                               "[Closed]\nCupsDestination=closed\n"
                               "[Other]\nCupsDestination=other\n"
                               "[Nowhere]\nCupsDestination=nosuchqueue\n"
                               "[Bad Name]\nCupsDestination=../admin\n";
    setenv("KVT_PRINTERS", printers.c_str(), 1);
  }

  static void TearDownTestSuite() {
    sink_.reset();
    scheduler_.reset();
  }

  void SetUp() override {
    if (!scheduler_) GTEST_SKIP() << "no private CUPS scheduler: " << whyNot_;
    ASSERT_EQ(setupError_, "");
    baselineHandles_ = plat::OpenHandleCount();
  }

  void TearDown() override {
    if (scheduler_) {
      EXPECT_EQ(plat::OpenHandleCount(), baselineHandles_) << "a handle was left open";
    }
  }

  // A held job of `queue` submitted by the scheduler's own client, as another program would.
  static int SubmitHeld(const std::string& queue, const std::string& title, int priority) {
    const std::string file = scheduler_->Folder() + "/held.txt";
    std::ofstream(file) << "held";
    std::string output;
    if (PrivateScheduler::Run({"lp", "-d", queue, "-H", "hold", "-q", std::to_string(priority),
                               "-t", title, file},
                              &output) != 0) {
      ADD_FAILURE() << output;
      return 0;
    }
    // "request id is kvt-12 (1 file(s))"
    const std::size_t id = output.find(queue + "-");
    return id == std::string::npos ? 0 : std::atoi(output.c_str() + id + queue.size() + 1);
  }

  static std::string Device() { return "socket://127.0.0.1:" + std::to_string(sink_->Port()); }

  static inline std::unique_ptr<PrivateScheduler> scheduler_;
  static inline std::unique_ptr<TcpSink> sink_;
  static inline std::string whyNot_;
  static inline std::string setupError_;
  std::uint32_t baselineHandles_ = 0;
};

TEST_F(CupsSpooler, DocumentsArriveByteForByte) {
  std::string bytes;
  for (int value = 0; value < 256; ++value) bytes += static_cast<char>(value);
  bytes += Pattern(300000);
  {
    Printer printer("shop floor");  // names match regardless of case
    ASSERT_NE(printer.get(), plat::kNoHandle) << plat::ErrorText(plat::LastError());
    // Nothing to print: the document ends well and its job goes, so the first document to
    // arrive is the next one.
    const std::uint32_t empty = plat::StartDocPrinter(printer.get(), {.documentName = "empty"});
    ASSERT_NE(empty, 0u) << plat::ErrorText(plat::LastError());
    ASSERT_TRUE(plat::EndDocPrinter(printer.get()));
    EXPECT_EQ(scheduler_->JobState(static_cast<int>(empty)), kCancelled);
    // A port name as the output file stands for the printer itself.
    const std::uint32_t job =
        plat::StartDocPrinter(printer.get(), {.documentName = "bytes", .outputFile = "LPT1:"});
    ASSERT_NE(job, 0u) << plat::ErrorText(plat::LastError());
    std::uint32_t accepted = 99;
    EXPECT_TRUE(plat::WritePrinter(printer.get(), nullptr, 0, &accepted));
    EXPECT_EQ(accepted, 0u);
    ASSERT_TRUE(WriteWhole(printer.get(), bytes.substr(0, 1), 1));
    ASSERT_TRUE(WriteWhole(printer.get(), bytes.substr(1), 70001));
    ASSERT_TRUE(plat::EndDocPrinter(printer.get()));
    // The handle goes on with the next document.
    ASSERT_NE(plat::StartDocPrinter(printer.get(), {.documentName = "second"}), 0u);
    ASSERT_TRUE(WriteWhole(printer.get(), "second document", 4096));
    ASSERT_TRUE(plat::EndDocPrinter(printer.get()));
  }
  const std::vector<std::string> arrived = sink_->TakeDocuments(2);
  ASSERT_EQ(arrived.size(), 2u);
  EXPECT_TRUE(arrived[0] == bytes) << "the first document arrived with " << arrived[0].size()
                                   << " bytes instead of " << bytes.size();
  EXPECT_EQ(arrived[1], "second document");
}

TEST_F(CupsSpooler, JobAndPrinterInformationComeFromTheScheduler) {
  Printer printer("Shop Floor");
  const std::int64_t before = plat::SecondsNow();
  const std::uint32_t job = plat::StartDocPrinter(printer.get(), {.documentName = "Quarterly report"});
  const std::int64_t after = plat::SecondsNow();
  ASSERT_NE(job, 0u) << plat::ErrorText(plat::LastError());

  // Asked while the document is open, as the despooler asks at the start of a job.
  plat::PrinterInfo printerInfo{};
  ASSERT_TRUE(plat::GetPrinterInfo(printer.get(), &printerInfo));
  EXPECT_STREQ(printerInfo.printerName, "Shop Floor");
  EXPECT_EQ(printerInfo.portName, Device());
  EXPECT_STREQ(printerInfo.driverName, "Vantra 1200");
  EXPECT_STREQ(printerInfo.comment, "second floor");

  plat::JobInfo info{};
  ASSERT_TRUE(plat::GetJobInfo(printer.get(), job, &info)) << plat::ErrorText(plat::LastError());
  EXPECT_EQ(info.jobId, job);
  EXPECT_STREQ(info.printerName, "Shop Floor");
  const passwd* user = getpwuid(geteuid());
  ASSERT_NE(user, nullptr);
  EXPECT_STREQ(info.userName, user->pw_name);
  EXPECT_STREQ(info.machineName, "localhost");  // over the scheduler's domain socket
  EXPECT_STREQ(info.documentName, "Quarterly report");
  EXPECT_STREQ(info.driverName, "Vantra 1200");
  EXPECT_EQ(info.priority, 50u);
  EXPECT_EQ(info.totalPages, 0u);  // raw jobs are not counted
  const plat::SystemTime earliest = plat::ToSystemTime(before, false);
  const plat::SystemTime latest = plat::ToSystemTime(after, false);
  auto key = [](const plat::SystemTime& t) {
    return std::tuple(t.year, t.month, t.day, t.hour, t.minute, t.second, t.milliseconds);
  };
  EXPECT_LE(key(earliest), key(info.submitted));
  EXPECT_LE(key(info.submitted), key(latest));

  // The questions did not disturb the document.
  ASSERT_TRUE(WriteWhole(printer.get(), "after the questions", 4096));
  ASSERT_TRUE(plat::EndDocPrinter(printer.get()));
  EXPECT_EQ(sink_->TakeDocuments(1), std::vector<std::string>{"after the questions"});

  // Jobs that other programs submitted: the scheduler's priorities 1-100 become 1-99.
  struct Case {
    int cupsPriority;
    std::uint32_t priority;
  } const cases[] = {{1, 1}, {50, 50}, {51, 50}, {99, 98}, {100, 99}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cupsPriority);
    const int held = SubmitHeld("kvt", "held " + std::to_string(c.cupsPriority), c.cupsPriority);
    ASSERT_TRUE(plat::GetJobInfo(printer.get(), held, &info));
    EXPECT_EQ(info.priority, c.priority);
    EXPECT_EQ(info.documentName, "held " + std::to_string(c.cupsPriority));
  }
  // A job of another destination is not this printer's.
  const int elsewhere = SubmitHeld("other", "elsewhere", 50);
  EXPECT_FALSE(plat::GetJobInfo(printer.get(), elsewhere, &info));
  EXPECT_EQ(plat::LastError(), plat::Error::NotFound);
  EXPECT_FALSE(plat::GetJobInfo(printer.get(), 0x7FFFFFF0, &info));
  EXPECT_EQ(plat::LastError(), plat::Error::NotFound);

  // A device address never gives away its password; without a configured driver, the
  // scheduler's make and model stands in.
  Printer other("Other");
  ASSERT_TRUE(plat::GetPrinterInfo(other.get(), &printerInfo));
  EXPECT_EQ(printerInfo.portName, Device());
  EXPECT_STREQ(printerInfo.driverName, "Local Raw Printer");
  EXPECT_STREQ(printerInfo.comment, "other");  // the scheduler's description by default

  // Driver information comes from the printer file, as for the local spooler.
  char path[260];
  ASSERT_TRUE(plat::GetPrinterDriverPath(printer.get(), path, sizeof path));
  EXPECT_STREQ(path, "D:\\DRV\\VANTRA.DRV");
  ASSERT_TRUE(plat::GetPrinterDriverFolder(printer.get(), path, sizeof path));
  EXPECT_STREQ(path, "D:\\DRV\\");
}

TEST_F(CupsSpooler, DocumentNamesBecomeValidJobNames) {
  std::string accented;
  for (int i = 0; i < 200; ++i) accented += "\xC3\xA9";  // 400 bytes of two-byte characters
  struct Case {
    const char* documentName;
    std::string jobName;
  } const cases[] = {
      {nullptr, "Untitled"},  // the scheduler's name for a job without one
      {"plain name", "plain name"},
      {"tab\there", "tab?here"},
      {"latin1 \xE9t\xE9", "latin1 ?t?"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"\xED\xA0\x80 surrogate", "??? surrogate"},
      {accented.c_str(), accented.substr(0, 254)},  // IPP's 255 bytes, cut between characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jobName);
    Printer printer("Shop Floor");
    const std::uint32_t job = plat::StartDocPrinter(printer.get(), {.documentName = c.documentName});
    ASSERT_NE(job, 0u) << plat::ErrorText(plat::LastError());
    plat::JobInfo info{};
    ASSERT_TRUE(plat::GetJobInfo(printer.get(), job, &info));
    EXPECT_EQ(info.documentName, c.jobName);
  }  // each document is discarded with its handle
}

TEST_F(CupsSpooler, FailedDocumentIsCancelledNotPrinted) {
  // The scheduler refuses documents over its limit: one sent in pieces is refused on the way
  // (a write fails), one sent at once when it ends (the finish fails).
  enum class Ending { RefusedOnTheWay, RefusedAtTheEnd, ClosePrinter, CloseHandle };
  for (Ending ending : {Ending::RefusedOnTheWay, Ending::RefusedAtTheEnd, Ending::ClosePrinter,
                        Ending::CloseHandle}) {
    SCOPED_TRACE(static_cast<int>(ending));
    Printer printer("Shop Floor");
    const std::uint32_t job = plat::StartDocPrinter(printer.get(), {.documentName = "never printed"});
    ASSERT_NE(job, 0u) << plat::ErrorText(plat::LastError());
    switch (ending) {
      case Ending::RefusedOnTheWay:
      case Ending::RefusedAtTheEnd: {
        const bool atOnce = ending == Ending::RefusedAtTheEnd;
        WriteWhole(printer.get(), Pattern(atOnce ? kRequestLimit + 1 : 2 * kRequestLimit),
                   atOnce ? kRequestLimit + 1 : 65536);
        plat::SetLastError(plat::Error::None);
        EXPECT_FALSE(plat::EndDocPrinter(printer.get()));
        EXPECT_NE(plat::LastError(), plat::Error::None);
        break;
      }
      case Ending::ClosePrinter:
        ASSERT_TRUE(WriteWhole(printer.get(), "half a document", 4096));
        EXPECT_TRUE(plat::ClosePrinter(printer.release()));
        break;
      case Ending::CloseHandle:
        ASSERT_TRUE(WriteWhole(printer.get(), "half a document", 4096));
        EXPECT_TRUE(plat::CloseHandle(printer.release()));
        break;
    }
    EXPECT_EQ(scheduler_->JobState(static_cast<int>(job)), kCancelled);
  }
  // The printer takes jobs in order: the first document to arrive is the one printed after.
  Printer printer("Shop Floor");
  ASSERT_NE(plat::StartDocPrinter(printer.get(), {.documentName = "printed"}), 0u);
  ASSERT_TRUE(WriteWhole(printer.get(), "the only document printed", 4096));
  ASSERT_TRUE(plat::EndDocPrinter(printer.get()));
  EXPECT_EQ(sink_->TakeDocuments(1), std::vector<std::string>{"the only document printed"});
}

TEST_F(CupsSpooler, RefusalsTakeTheFailurePaths) {
  struct OpenCase {
    const char* printer;
    plat::Error error;
  } const openCases[] = {
      {"Nowhere", plat::Error::NotFound},   // the scheduler has no such destination
      {"Bad Name", plat::Error::NotFound},  // no destination can have this name
  };
  for (const OpenCase& c : openCases) {
    SCOPED_TRACE(c.printer);
    EXPECT_EQ(plat::OpenPrinter(c.printer), plat::kNoHandle);
    EXPECT_EQ(plat::LastError(), c.error);
  }

  struct StartCase {
    const char* printer;
    plat::DocumentInfo document;
    plat::Error error;
  } const startCases[] = {
      {"Closed", {.documentName = "refused"}, plat::Error::AccessDenied},  // not accepting jobs
      {"Shop Floor", {.outputFile = "/tmp/kvt-elsewhere.prn"}, plat::Error::NotSupported},
      {"Shop Floor", {.outputFile = "FILE:"}, plat::Error::InvalidArgument},
      {"Shop Floor", {.dataType = "EMF"}, plat::Error::NotSupported},
  };
  for (const StartCase& c : startCases) {
    SCOPED_TRACE(c.printer);
    Printer printer(c.printer);
    ASSERT_NE(printer.get(), plat::kNoHandle);
    EXPECT_EQ(plat::StartDocPrinter(printer.get(), c.document), 0u);
    EXPECT_EQ(plat::LastError(), c.error);
    std::uint32_t accepted = 0;
    EXPECT_FALSE(plat::WritePrinter(printer.get(), "x", 1, &accepted));
    EXPECT_FALSE(plat::EndDocPrinter(printer.get()));
    EXPECT_EQ(plat::LastError(), plat::Error::InvalidArgument);
  }

  // A second start while a document is open leaves the first alone.
  Printer printer("Shop Floor");
  ASSERT_NE(plat::StartDocPrinter(printer.get(), {.documentName = "first"}), 0u);
  EXPECT_EQ(plat::StartDocPrinter(printer.get(), {.documentName = "second"}), 0u);
  EXPECT_EQ(plat::LastError(), plat::Error::InvalidArgument);
  ASSERT_TRUE(WriteWhole(printer.get(), "first, whole", 4096));
  ASSERT_TRUE(plat::EndDocPrinter(printer.get()));
  EXPECT_EQ(sink_->TakeDocuments(1), std::vector<std::string>{"first, whole"});

  // A scheduler that cannot be reached. libcups reads its server once per thread.
  const std::string server = std::getenv("CUPS_SERVER");
  setenv("CUPS_SERVER", (scheduler_->Folder() + "/no-such.sock").c_str(), 1);
  plat::Error error = plat::Error::None;
  std::thread([&] {
    EXPECT_EQ(plat::OpenPrinter("Shop Floor"), plat::kNoHandle);
    error = plat::LastError();
  }).join();
  setenv("CUPS_SERVER", server.c_str(), 1);
  EXPECT_EQ(error, plat::Error::Io);
}

TEST_F(CupsSpooler, TwoHandlesPrintAtOnce) {
  constexpr int kPieces = 40;
  const std::string bytes[2] = {Pattern(kPieces * 1000), std::string(kPieces * 1000, 'b')};
  std::barrier bothStarted(2);
  auto print = [&](int which) {
    Printer printer("Shop Floor");
    const bool started = plat::StartDocPrinter(printer.get(), {.documentName = "at once"}) != 0;
    bothStarted.arrive_and_wait();
    if (!started) return ADD_FAILURE() << plat::ErrorText(plat::LastError());
    for (int i = 0; i < kPieces; ++i) {
      if (!WriteWhole(printer.get(), bytes[which].substr(i * 1000, 1000), 1000)) {
        return ADD_FAILURE() << plat::ErrorText(plat::LastError());
      }
    }
    EXPECT_TRUE(plat::EndDocPrinter(printer.get()));
  };
  std::thread first(print, 0);
  std::thread second(print, 1);
  first.join();
  second.join();
  std::vector<std::string> arrived = sink_->TakeDocuments(2);
  std::vector<std::string> expected(std::begin(bytes), std::end(bytes));
  std::sort(arrived.begin(), arrived.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(arrived == expected) << arrived.size() << " documents arrived";
}

}  // namespace
