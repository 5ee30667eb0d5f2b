// End to end: a job that does not reach its output is reported as what it is. Each failure
// goes through the real kvtsubmit, the replay server it starts, the despooler, the output
// channel and the sample driver's modules; kvtsubmit's exit status and its one line tell the
// outcome, the spool folder is empty afterwards, no output file is left that looks complete,
// and the next job through the same server prints.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/test_helpers.h"
#include "frontend/processes.h"
#include "support/private_scheduler.h"
#include "support/tcp_sink.h"
#include "tests/replay/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using kvt::replay::test::Sandbox;
using kvt::test::Child;
using kvt::test::ScopedEnvironment;

const std::string kSubmit = KVT_BIN_DIR "/kvtsubmit";
const std::string kDriverIni = KVT_BIN_DIR "/driver.ini";

std::string SearchPathWithBin() {
  const char* path = std::getenv("PATH");
  return std::string(KVT_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin");
}

std::size_t Lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A small file system mounted for the test and unmounted with it; Mounted() false where the
// test may not mount (not root, no mount rights in a container).
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& folder, const char* size) : folder_(folder) {
    fs::create_directories(folder_);
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0,
                       (std::string("size=") + size).c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool Mounted() const { return mounted_; }

 private:
  std::string folder_;
  bool mounted_ = false;
};

// The write end of a FIFO, opened once the other side opens it for reading (or never, when
// `give_up` ends the wait first).
class FifoWriter {
 public:
  explicit FifoWriter(const std::string& path) {
    opened_ = std::async(std::launch::async, [path] {
      return ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    });
  }
  ~FifoWriter() { Close(); }
  // The descriptor once the reader has come; -1 after the safety time-out.
  int Wait() {
    if (fd_ < 0 && opened_.valid() &&
        opened_.wait_for(std::chrono::milliseconds(kvt::test::kSafetyMs)) == std::future_status::ready) {
      fd_ = opened_.get();
    }
    return fd_;
  }
  void Write(const std::string& bytes) {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::future<int> opened_;
  int fd_ = -1;
};

class JobOutcome : public ::testing::Test {
 protected:
  void SetUp() override {
    kvt::test::BecomeSubreaper();
    Child make(kSubmit, {"--make-settings", Settings(), "--ini", kDriverIni, "--model", "1"});
    ASSERT_EQ(make.Wait(), 0) << make.ErrorOutput();
    // Pages of about 3 KB each: data after the room for the page header.
    std::string data;
    while (data.size() < 3000) data += "a line of page data, " + std::to_string(data.size()) + "\n";
    std::ofstream(Page(), std::ios::binary) << std::string(372, '\0') << data;
    std::ofstream(TinyPage(), std::ios::binary) << std::string(372, '\0') << "x";
  }
  void TearDown() override { kvt::test::KillServerChildren(); }

  std::string File(const std::string& name) const { return sandbox_.Root() + "/" + name; }
  std::string Settings() const { return File("settings"); }
  std::string Page() const { return File("page"); }
  std::string TinyPage() const { return File("tiny-page"); }

  // A case's own spool folder and server namespace, so that each case has a server of its
  // own that runs under the case's environment.
  std::string CaseFolder(const std::string& name) const {
    const std::string folder = File(name);
    fs::create_directories(folder + "/spool");
    fs::create_directories(folder + "/objects");
    fs::permissions(folder + "/spool", fs::perms::owner_all);
    fs::permissions(folder + "/objects", fs::perms::owner_all);
    return folder;
  }

  std::vector<std::string> Arguments(const std::string& folder, const std::string& output,
                                     std::vector<std::string> pages) const {
    // Quiet: what a job tells is then its outcome alone.
    std::vector<std::string> arguments = {"--quiet",  "--ini", kDriverIni, "--spool",
                                          folder + "/spool", "--output", output, Settings()};
    arguments.insert(arguments.end(), pages.begin(), pages.end());
    return arguments;
  }

  // After a failed job: nothing of it is left in its spool folder, and a job through the same
  // server prints.
  void ExpectCleanAndTheNextJobPrints(const std::string& folder) {
    EXPECT_TRUE(fs::is_empty(folder + "/spool")) << "the job's files are gone";
    Child next(kSubmit, Arguments(folder, folder + "/next.prn", {Page(), Page()}));
    EXPECT_EQ(next.Wait(), 0) << next.ErrorOutput();
    EXPECT_EQ(next.ErrorOutput(), "") << "a clean job is a quiet one";
    EXPECT_GT(fs::file_size(folder + "/next.prn"), 6000u);
    EXPECT_TRUE(fs::is_empty(folder + "/spool"));
  }

  Sandbox sandbox_;
  ScopedEnvironment path_{"PATH", SearchPathWithBin().c_str()};
  ScopedEnvironment noDisplay_{"DISPLAY", nullptr};
  ScopedEnvironment noWayland_{"WAYLAND_DISPLAY", nullptr};
};

struct FailureCase {
  const char* name;
  // Prepares the case in its folder: the output to give, the pages, the environment.
  std::function<std::string(const std::string& folder)> output;
  int pages;
  bool tinyPage;
  std::vector<std::pair<const char*, const char*>> environment;
  const char* says;  // in kvtsubmit's one line
};

TEST_F(JobOutcome, FailuresOnTheJobsPathAreReportedAndLeaveNothingBehind) {
  const std::vector<FailureCase> cases = {
      {"dev-full", [](const std::string&) { return std::string("/dev/full"); }, 3, false, {},
       "job failed writing to /dev/full: page 2: the output's file system is full; free space "
       "there or print to another output"},
      // The whole job fits the channel's buffer: the bytes first meet the output at the close.
      {"dev-full-at-close", [](const std::string&) { return std::string("/dev/full"); }, 1, true,
       {}, "job failed writing to /dev/full: the output's file system is full (at the output's "
           "close); free space there"},
      {"module-refuses-page-3", [](const std::string& folder) { return folder + "/out.prn"; }, 5,
       false, {{"KVT_JC_REFUSE_PAGE", "3"}}, "job failed: page 3: the job-control module refused it"},
      // A reader that opens the FIFO and never reads: the pipe fills and the writes stall.
      {"stalled-fifo",
       [](const std::string& folder) {
         const std::string fifo = folder + "/printer.fifo";
         EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         return fifo;
       },
       40, false, {{"KVT_STALL_LIMIT_SECONDS", "0.2"}},
       "the output stalled: nothing was taken within the stall limit"},
      // A module call that never returns: the job is given up, and the appends of the pages
      // after it never wait for the stuck worker.
      {"module-blocks-page-2", [](const std::string& folder) { return folder + "/out.prn"; }, 5,
       false, {{"KVT_JC_BLOCK_PAGE", "2"}, {"KVT_STALL_LIMIT_SECONDS", "0.3"}},
       "job failed: page 2: the job-control module made no progress for 0.6 s"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = CaseFolder(c.name);
    ScopedEnvironment objects("KVT_OBJECT_DIR", (folder + "/objects").c_str());
    std::vector<std::unique_ptr<ScopedEnvironment>> environment;
    for (const auto& [name, value] : c.environment) {
      environment.push_back(std::make_unique<ScopedEnvironment>(name, value));
    }
    const std::string output = c.output(folder);
    int silentReader = -1;
    if (output.ends_with(".fifo")) silentReader = ::open(output.c_str(), O_RDONLY | O_NONBLOCK);

    std::vector<std::string> pages(static_cast<std::size_t>(c.pages), c.tinyPage ? TinyPage() : Page());
    Child submit(kSubmit, Arguments(folder, output, pages));
    EXPECT_EQ(submit.Wait(), 1) << submit.ErrorOutput();
    EXPECT_EQ(Lines(submit.ErrorOutput()), 1u) << submit.ErrorOutput();
    EXPECT_NE(submit.ErrorOutput().find(c.says), std::string::npos) << submit.ErrorOutput();
    if (output.starts_with(folder)) {
      EXPECT_TRUE(!fs::is_regular_file(output)) << "no file that looks complete";
    }
    if (silentReader >= 0) ::close(silentReader);
    ExpectCleanAndTheNextJobPrints(folder);
  }
}

// The output's file system fills in mid-job: no file is left at the output path, not even a
// temporary one beside it, and an older file of that name stays as it was.
TEST_F(JobOutcome, AFullOutputFileSystemLeavesNoFileAndKeepsTheOldOne) {
  const std::string folder = CaseFolder("small");
  SmallFileSystem small(folder + "/out", "64k");
  if (!small.Mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  ScopedEnvironment objects("KVT_OBJECT_DIR", (folder + "/objects").c_str());
  const std::string output = folder + "/out/job.prn";
  std::ofstream(output) << "the earlier job";

  Child submit(kSubmit, Arguments(folder, output, std::vector<std::string>(40, Page())));
  EXPECT_EQ(submit.Wait(), 1) << submit.ErrorOutput();
  EXPECT_EQ(Lines(submit.ErrorOutput()), 1u) << submit.ErrorOutput();
  EXPECT_NE(submit.ErrorOutput().find("the output's file system is full"), std::string::npos)
      << submit.ErrorOutput();
  std::ifstream earlier(output);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(earlier), {}), "the earlier job");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder + "/out"), {}), 1) << "no temporary file";
  ExpectCleanAndTheNextJobPrints(folder);
}

// SIGTERM (as a service manager or `kill` sends it) is handled like Ctrl-C: the job is aborted
// through the protocol, its files are removed, and kvtsubmit ends as a program ended by it.
TEST_F(JobOutcome, SigtermAbortsTheJobAndCleansUp) {
  const std::string folder = CaseFolder("sigterm");
  ScopedEnvironment objects("KVT_OBJECT_DIR", (folder + "/objects").c_str());
  const std::string slow = folder + "/slow-page";
  ASSERT_EQ(::mkfifo(slow.c_str(), 0600), 0);
  FifoWriter writer(slow);
  Child submit(kSubmit, Arguments(folder, folder + "/out.prn", {Page(), slow, Page()}));
  ASSERT_GE(writer.Wait(), 0) << "kvtsubmit never reached its slow page: " << submit.ErrorOutput();

  ASSERT_EQ(::kill(submit.Pid(), SIGTERM), 0);
  std::ifstream page(Page(), std::ios::binary);
  writer.Write(std::string(std::istreambuf_iterator<char>(page), {}));
  writer.Close();
  EXPECT_EQ(submit.Wait(), 128 + SIGTERM) << submit.ErrorOutput();
  EXPECT_NE(submit.ErrorOutput().find("the job was aborted"), std::string::npos)
      << submit.ErrorOutput();
  EXPECT_FALSE(fs::exists(folder + "/out.prn"));
  ExpectCleanAndTheNextJobPrints(folder);
}

// `--output -` carries the job to kvtsubmit's own standard output, byte for byte what the job
// writes into a file.
TEST_F(JobOutcome, OutputDashGoesToStandardOutput) {
  const std::string folder = CaseFolder("stdout");
  ScopedEnvironment objects("KVT_OBJECT_DIR", (folder + "/objects").c_str());
  Child toFile(kSubmit, Arguments(folder, folder + "/file.prn", {Page(), Page()}));
  ASSERT_EQ(toFile.Wait(), 0) << toFile.ErrorOutput();
  Child toStdout(kSubmit, Arguments(folder, "-", {Page(), Page()}),
                 Child::Options{.outputFile = folder + "/stdout.prn"});
  ASSERT_EQ(toStdout.Wait(), 0) << toStdout.ErrorOutput();
  EXPECT_EQ(fs::file_size(folder + "/stdout.prn"), fs::file_size(folder + "/file.prn"));
  EXPECT_TRUE(fs::is_empty(folder + "/spool")) << "the FIFO is gone";
}

// A job cancelled in CUPS while it is being sent: exit 3 and the spooler named as the one that
// cancelled it. The job is held open by a page that kvtsubmit is still reading.
TEST_F(JobOutcome, AJobCancelledInCupsWhileItIsSentReportsCancelled) {
  std::string whyNot;
  std::unique_ptr<kvt::test::PrivateScheduler> scheduler =
      kvt::test::PrivateScheduler::Start("", &whyNot);
  if (!scheduler) GTEST_SKIP() << "no private CUPS scheduler: " << whyNot;
  kvt::test::TcpSink sink;
  std::string said;
  ASSERT_EQ(kvt::test::PrivateScheduler::Run(
                {"lpadmin", "-p", "kvt", "-E", "-v",
                 "socket://127.0.0.1:" + std::to_string(sink.Port()), "-m", "raw"},
                &said),
            0)
      << said;
  std::ofstream(sandbox_.Root() + "/printers.ini", std::ios::app)
      << "[Cups Printer]\nCupsDestination=kvt\n";

  const std::string folder = CaseFolder("cups");
  ScopedEnvironment objects("KVT_OBJECT_DIR", (folder + "/objects").c_str());
  const std::string slow = folder + "/slow-page";
  ASSERT_EQ(::mkfifo(slow.c_str(), 0600), 0);
  FifoWriter writer(slow);
  // Eight pages fill a batch, so the first pages are listed before the slow one is read.
  std::vector<std::string> arguments = {"--quiet", "--ini",     kDriverIni,     "--spool",
                                        folder + "/spool", "--printer", "Cups Printer", Settings()};
  for (int page = 0; page < 8; ++page) arguments.push_back(Page());
  arguments.push_back(slow);
  Child submit(kSubmit, arguments);
  ASSERT_GE(writer.Wait(), 0) << submit.ErrorOutput();
  // The scheduler's first job in its fresh folder is job 1; it exists once the server has
  // opened the job. Each look is a request to the scheduler.
  int state = 0;
  for (int look = 0; look < 2000 && state == 0; ++look) state = scheduler->JobState(1);
  ASSERT_NE(state, 0) << "the job never reached the scheduler";
  ASSERT_EQ(kvt::test::PrivateScheduler::Run({"cancel", "kvt-1"}, &said), 0) << said;

  std::ifstream page(Page(), std::ios::binary);
  writer.Write(std::string(std::istreambuf_iterator<char>(page), {}));
  writer.Close();
  EXPECT_EQ(submit.Wait(), 3) << submit.ErrorOutput();
  EXPECT_NE(submit.ErrorOutput().find("job cancelled: the spooler cancelled the job"),
            std::string::npos)
      << submit.ErrorOutput();
  EXPECT_EQ(Lines(submit.ErrorOutput()), 1u) << submit.ErrorOutput();
  ExpectCleanAndTheNextJobPrints(folder);
}

}  // namespace
