// End to end: jobs seen with kvtq and cancelled with kvtcancel while the real kvtsubmit, replay
// server and despooler print them into FIFOs that the test reads, slowly, itself: a job whose
// FIFO is not read stays on its page, so the test decides when a job can move on.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/job_status.h"
#include "common/test_helpers.h"
#include "frontend/processes.h"
#include "tests/replay/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using kvt::replay::test::Sandbox;
using kvt::test::Child;

const std::string kSubmit = KVT_BIN_DIR "/kvtsubmit";
const std::string kKvtq = KVT_BIN_DIR "/kvtq";
const std::string kKvtcancel = KVT_BIN_DIR "/kvtcancel";
const std::string kDriverIni = KVT_BIN_DIR "/driver.ini";
constexpr int kPages = 6;
constexpr std::size_t kPageHeaderSize = 372;
// Each page is larger than a FIFO holds, so a job whose FIFO is not read waits inside a page.
constexpr std::size_t kPageDataSize = 256 * 1024;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string SearchPathWithBin() {
  const char* path = std::getenv("PATH");
  return std::string(KVT_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin");
}

// The read end of an output FIFO, opened before the job so that the server's open never waits.
class OutputFifo {
 public:
  explicit OutputFifo(const std::string& path) : path_(path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
  }
  ~OutputFifo() {
    if (fd_ >= 0) ::close(fd_);
  }
  OutputFifo(const OutputFifo&) = delete;
  OutputFifo& operator=(const OutputFifo&) = delete;

  const std::string& Path() const { return path_; }
  int Fd() const { return fd_; }

  // Waits at most `waitMs` for bytes and reads up to `most` of them; the count read.
  std::size_t Read(std::size_t most, int waitMs) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, waitMs) <= 0) return 0;
    std::vector<char> buffer(most);
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

class Jobs : public ::testing::Test {
 protected:
  void SetUp() override {
    kvt::test::BecomeSubreaper();
    Child make(kSubmit, {"--make-settings", Settings(), "--ini", kDriverIni, "--model", "1"});
    ASSERT_EQ(make.Wait(), 0) << make.ErrorOutput();
    for (int page = 1; page <= kPages; ++page) {
      const std::string path = sandbox_.Root() + "/page" + std::to_string(page);
      std::string data(kPageHeaderSize, '\0');
      data.resize(kPageHeaderSize + kPageDataSize, static_cast<char>('a' + page));
      std::ofstream(path, std::ios::binary) << data;
      pages_.push_back("EP:" + path);
    }
  }
  void TearDown() override { kvt::test::KillServerChildren(); }

  std::string Settings() const { return sandbox_.Root() + "/settings"; }

  // A spool folder of the job's own, so that each can be seen to be left empty.
  std::unique_ptr<Child> Submit(const std::string& name, const std::string& output,
                                std::vector<std::string> arguments = {},
                                Child::Options options = {}) {
    const std::string spool = Spool(name);
    fs::create_directories(spool);
    arguments.insert(arguments.end(), {"--ini", kDriverIni, "--spool", spool, "--output", output,
                                       "--document", name, "SD:" + Settings()});
    arguments.insert(arguments.end(), pages_.begin(), pages_.end());
    return std::make_unique<Child>(kSubmit, arguments, options);
  }
  std::string Spool(const std::string& name) const { return sandbox_.Root() + "/spool-" + name; }

  // Standard output and exit status of kvtq or kvtcancel.
  struct Run {
    int status = -1;
    std::string output;
    std::string errors;
  };
  Run RunTool(const std::string& program, const std::vector<std::string>& arguments) {
    const std::string out = sandbox_.Root() + "/tool-output";
    Child child(program, arguments, Child::Options{.outputFile = out});
    Run run;
    run.status = child.Wait().value_or(-1);
    run.output = ReadFile(out);
    run.errors = child.ErrorOutput();
    return run;
  }

  Sandbox sandbox_;
  kvt::test::ScopedEnvironment path_{"PATH", SearchPathWithBin().c_str()};
  kvt::test::ScopedEnvironment noDisplay_{"DISPLAY", nullptr};
  kvt::test::ScopedEnvironment noWayland_{"WAYLAND_DISPLAY", nullptr};
  std::vector<std::string> pages_;
};

std::optional<kvt::JobStatus> TheJobOf(const std::string& document) {
  for (const kvt::JobStatus& job : kvt::ReadRunningServerJobs()) {
    if (job.document == document) return job;
  }
  return std::nullopt;
}

// Reads the FIFO bit by bit until `done` answers true for the job's entry; false after the
// safety time-out (each wait is on the FIFO's bytes, which only the job's progress brings).
template <typename Done>
bool ReadUntil(OutputFifo& fifo, const std::string& document, Done done) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kvt::test::kSafetyMs);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto job = TheJobOf(document);
    if (job && done(*job)) return true;
    fifo.Read(16 * 1024, 100);
  }
  return false;
}

// The server lets a job's front end go before the despooler's close deletes the pieces its
// indexes list, and frees the job's entry after that close: once no entry is left, every
// job's files are gone. The table has no event of its own, so this looks until it is empty,
// reading the FIFOs meanwhile (the close may still flush output).
bool WaitUntilNoJobs(const std::vector<OutputFifo*>& fifos) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kvt::test::kSafetyMs);
  while (!kvt::ReadRunningServerJobs().empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    for (OutputFifo* fifo : fifos) fifo->Read(1 << 20, 20 / static_cast<int>(fifos.size()));
  }
  return true;
}

// Drains every FIFO until each child has ended; their exit statuses.
std::vector<int> DrainUntilEnded(std::vector<OutputFifo*> fifos,
                                 std::vector<std::unique_ptr<Child>>& children) {
  std::vector<int> statuses(children.size(), -1);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kvt::test::kSafetyMs);
  std::size_t ended = 0;
  while (ended < children.size() && std::chrono::steady_clock::now() < deadline) {
    for (OutputFifo* fifo : fifos) fifo->Read(1 << 20, 10);
    ended = 0;
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (statuses[i] < 0) statuses[i] = children[i]->Wait(10).value_or(-1);
      if (statuses[i] >= 0) ++ended;
    }
  }
  return statuses;
}

TEST_F(Jobs, ACancelledJobStopsAtAPageBoundaryLeavesNothingAndTheNextJobPrints) {
  OutputFifo fifo(sandbox_.Root() + "/slow.fifo");
  std::vector<std::unique_ptr<Child>> submits;
  submits.push_back(Submit("slow", fifo.Path()));

  ASSERT_TRUE(ReadUntil(fifo, "slow", [](const kvt::JobStatus& job) {
    return job.pagesPrinted >= 1;
  })) << "the job never showed a printed page";
  const kvt::JobStatus seen = *TheJobOf("slow");
  EXPECT_EQ(seen.destination, fifo.Path());
  EXPECT_GE(seen.pagesIndexed, seen.pagesPrinted);
  EXPECT_EQ(seen.copies, 1u);

  // Nothing reads the FIFO meanwhile, so no page is printed while kvtq looks.
  const Run listed = RunTool(kKvtq, {"--json"});
  ASSERT_EQ(listed.status, 0) << listed.errors;
  ASSERT_EQ(std::count(listed.output.begin(), listed.output.end(), '\n'), 1) << listed.output;
  const std::string& line = listed.output;
  const std::vector<std::string> parts = {
      "\"id\":\"" + seen.id + "\"", "\"document\":\"slow\"", "\"pages_printed\":" + std::to_string(seen.pagesPrinted),
      "\"copies\":1"};
  for (const std::string& part : parts) {
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
  }

  ASSERT_TRUE(ReadUntil(fifo, "slow", [&](const kvt::JobStatus& job) {
    return job.pagesPrinted > seen.pagesPrinted;
  })) << "pages_printed did not grow while the FIFO was read";

  // An id in lower case finds the job as well.
  std::string lower = seen.id;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const Run shown = RunTool(kKvtq, {lower});
  EXPECT_EQ(shown.status, 0) << shown.errors;
  EXPECT_NE(shown.output.find(seen.id), std::string::npos) << shown.output;
  const Run cancelled = RunTool(kKvtcancel, {lower});
  EXPECT_EQ(cancelled.status, 0) << cancelled.errors;
  const std::vector<int> statuses = DrainUntilEnded({&fifo}, submits);
  EXPECT_EQ(statuses[0], 3) << "kvtsubmit ends with the cancelled status";
  EXPECT_NE(submits[0]->ErrorOutput().find("kvtsubmit: job " + seen.id + " (slow)\n"),
            std::string::npos) << submits[0]->ErrorOutput();
  ASSERT_TRUE(WaitUntilNoJobs({&fifo})) << "the slot is free";
  EXPECT_TRUE(fs::is_empty(Spool("slow"))) << "no piece, index or settings file is left";

  const std::string output = sandbox_.Root() + "/next.prn";
  const std::string summary = sandbox_.Root() + "/next.json";
  auto next = Submit("next", output, {"--quiet", "--json"}, Child::Options{.outputFile = summary});
  EXPECT_EQ(next->Wait(), 0) << next->ErrorOutput();
  EXPECT_GT(fs::file_size(output), kPages * kPageDataSize);
  EXPECT_EQ(next->ErrorOutput(), "") << "--quiet shows no job id";
  const std::string json = ReadFile(summary);
  for (const std::string& part : {std::string("{\"id\":\"J"), std::string("\"outcome\":\"printed\""),
                                  std::string("\"pages\":6"), "\"output\":\"" + output + "\""}) {
    EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
  }
}

// Looks at the table until `done` answers true for the jobs it lists; false after the safety
// time-out. The table has no event of its own.
template <typename Done>
bool LookUntil(Done done) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kvt::test::kSafetyMs);
  while (!done(kvt::ReadRunningServerJobs())) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::poll(nullptr, 0, 20);  // a pause between looks; the deadline only ends a failed run
  }
  return true;
}

// Six jobs hold the six worker slots, their FIFOs unread; a seventh waits for a slot, listed as
// such, and is cancelled alone without printing; five of the six are cancelled with an unknown
// id between them, and the sixth, uncancelled, prints.
TEST_F(Jobs, EveryJobIsListedWaitingOrRunningAndEachIsCancelledAlone) {
  std::vector<std::unique_ptr<OutputFifo>> fifos;
  std::vector<std::unique_ptr<Child>> submits;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "job" + std::to_string(i);
    fifos.push_back(std::make_unique<OutputFifo>(sandbox_.Root() + "/" + name + ".fifo"));
    submits.push_back(Submit(name, fifos.back()->Path()));
  }
  // Every page of every job is indexed while the FIFOs take nothing more.
  ASSERT_TRUE(LookUntil([](const std::vector<kvt::JobStatus>& jobs) {
    return jobs.size() == 6 && std::all_of(jobs.begin(), jobs.end(), [](const kvt::JobStatus& job) {
             return job.state != JOB_STATE_WAITING && job.pagesIndexed >= kPages;
           });
  })) << "the six jobs never all ran with their pages indexed";
  for (const kvt::JobStatus& job : kvt::ReadRunningServerJobs()) {
    EXPECT_EQ(job.pagesIndexed, static_cast<std::uint32_t>(kPages)) << job.id << " counted twice";
  }

  const std::string seventhOutput = sandbox_.Root() + "/seventh.prn";
  auto seventh = Submit("seventh", seventhOutput);
  ASSERT_TRUE(LookUntil([](const std::vector<kvt::JobStatus>& jobs) {
    return jobs.size() == 7 && jobs.back().document == "seventh";
  })) << "the seventh job is not listed";
  const kvt::JobStatus waiting = kvt::ReadRunningServerJobs().back();
  EXPECT_EQ(waiting.state, JOB_STATE_WAITING);
  EXPECT_EQ(waiting.queuePlace, 1u);
  const Run listed = RunTool(kKvtq, {"--json"});
  ASSERT_EQ(listed.status, 0) << listed.errors;
  EXPECT_EQ(std::count(listed.output.begin(), listed.output.end(), '\n'), 7) << listed.output;
  EXPECT_NE(listed.output.find("\"state\":\"waiting\""), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find("\"queue_place\":1}"), std::string::npos) << listed.output;
  const Run table = RunTool(kKvtq, {});
  EXPECT_EQ(std::count(table.output.begin(), table.output.end(), '\n'), 8) << table.output;
  EXPECT_NE(table.output.find("waiting (1)"), std::string::npos) << table.output;

  const Run cancelledWaiting = RunTool(kKvtcancel, {waiting.id});
  EXPECT_EQ(cancelledWaiting.status, 0) << cancelledWaiting.errors;
  EXPECT_EQ(seventh->Wait(), 3) << seventh->ErrorOutput();
  EXPECT_FALSE(fs::exists(seventhOutput)) << "a job cancelled while it waited printed";
  EXPECT_TRUE(fs::is_empty(Spool("seventh"))) << "the waiting job left files behind";

  std::vector<std::string> ids;
  for (const kvt::JobStatus& job : kvt::ReadRunningServerJobs()) ids.push_back(job.id);
  ASSERT_EQ(ids.size(), 6u);
  const Run one = RunTool(kKvtq, {ids[2]});
  EXPECT_EQ(one.status, 0);
  EXPECT_NE(one.output.find(ids[2]), std::string::npos) << one.output;
  EXPECT_EQ(RunTool(kKvtq, {"J0NOSUCHJOB"}).status, 1);

  // The job left uncancelled is the last one listed; the listing is in the order taken.
  const std::string uncancelledDocument = kvt::ReadRunningServerJobs().back().document;
  std::vector<std::string> arguments(ids.begin(), ids.end() - 1);
  arguments.insert(arguments.begin() + 3, "J0NOSUCHJOB");
  const Run cancelled = RunTool(kKvtcancel, arguments);
  EXPECT_EQ(cancelled.status, 1);
  EXPECT_NE(cancelled.errors.find("J0NOSUCHJOB"), std::string::npos) << cancelled.errors;
  EXPECT_EQ(std::count(cancelled.errors.begin(), cancelled.errors.end(), '\n'), 1)
      << "only the unknown id is named: " << cancelled.errors;

  std::vector<OutputFifo*> all;
  for (const auto& fifo : fifos) all.push_back(fifo.get());
  const std::vector<int> statuses = DrainUntilEnded(all, submits);
  ASSERT_TRUE(WaitUntilNoJobs(all));
  for (std::size_t i = 0; i < submits.size(); ++i) {
    const std::string name = "job" + std::to_string(i);
    EXPECT_EQ(statuses[i], name == uncancelledDocument ? 0 : 3)
        << name << ": only the jobs named are cancelled";
    for (const auto& left : fs::directory_iterator(Spool(name))) {
      ADD_FAILURE() << i << ": " << left.path() << " is left";
    }
  }
}

// A module call that never returns holds nothing that a cancel needs: with a stall limit of a
// minute, the job stuck at its second page is still cancelled, and the next job prints.
TEST_F(Jobs, AJobStuckInItsModuleIsCancelledAndTheNextJobPrints) {
  kvt::test::ScopedEnvironment block("KVT_JC_BLOCK_PAGE", "2");
  kvt::test::ScopedEnvironment limit("KVT_STALL_LIMIT_SECONDS", "60");
  const std::string output = sandbox_.Root() + "/stuck.prn";
  auto stuck = Submit("stuck", output);
  ASSERT_TRUE(LookUntil([](const std::vector<kvt::JobStatus>& jobs) {
    return jobs.size() == 1 && jobs[0].pagesPrinted >= 1 && jobs[0].pagesIndexed >= kPages;
  })) << "the job never reached its second page";
  const Run cancelled = RunTool(kKvtcancel, {kvt::ReadRunningServerJobs()[0].id});
  EXPECT_EQ(cancelled.status, 0) << cancelled.errors;
  EXPECT_EQ(stuck->Wait(), 3) << stuck->ErrorOutput();
  EXPECT_FALSE(fs::exists(output));
  EXPECT_TRUE(fs::is_empty(Spool("stuck")));

  const std::string nextOutput = sandbox_.Root() + "/next.prn";
  auto next = Submit("next", nextOutput);
  EXPECT_EQ(next->Wait(), 0) << next->ErrorOutput();
  EXPECT_GT(fs::file_size(nextOutput), kPages * kPageDataSize);
}

// Ctrl-C once every piece and END went out cancels the job through the server, as kvtcancel
// does: the line and the exit status say so, and nothing is printed.
TEST_F(Jobs, CtrlCAfterTheLastPieceCancelsTheJob) {
  kvt::test::ScopedEnvironment block("KVT_JC_BLOCK_PAGE", "2");
  kvt::test::ScopedEnvironment limit("KVT_STALL_LIMIT_SECONDS", "60");
  const std::string output = sandbox_.Root() + "/stuck.prn";
  auto stuck = Submit("stuck", output);
  ASSERT_TRUE(LookUntil([](const std::vector<kvt::JobStatus>& jobs) {
    return jobs.size() == 1 && jobs[0].state == JOB_STATE_PRINTING && jobs[0].pagesPrinted >= 1;
  })) << "the job never had all its pieces taken";
  ASSERT_EQ(::kill(stuck->Pid(), SIGINT), 0);
  EXPECT_EQ(stuck->Wait(), 128 + SIGINT) << stuck->ErrorOutput();
  EXPECT_NE(stuck->ErrorOutput().find("the job was aborted and nothing was printed"),
            std::string::npos)
      << stuck->ErrorOutput();
  EXPECT_FALSE(fs::exists(output));
  EXPECT_TRUE(fs::is_empty(Spool("stuck")));
}

TEST_F(Jobs, WithoutAServerThereAreNoJobsAndNothingToCancel) {
  const Run listed = RunTool(kKvtq, {});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.output, "no jobs\n");
  EXPECT_EQ(RunTool(kKvtq, {"--json"}).output, "");
  const Run cancelled = RunTool(kKvtcancel, {"J0NOSUCHJOB"});
  EXPECT_EQ(cancelled.status, 1);
  EXPECT_NE(cancelled.errors.find("no job 'J0NOSUCHJOB'"), std::string::npos) << cancelled.errors;
}

}  // namespace
