// kvt's CUPS filter in a real, private CUPS scheduler: queues made with kvt's PPD, whose
// ServerBin holds the built filter (and the driver beside it) among CUPS's own filters and
// backends, print to a network printer that the test runs. Bundles are sent with lp over
// IPP/TCP, as from another machine; what the printer receives is read back with kvtdecode's
// reader and compared with kvtsubmit --output of the same pieces.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frontend/processes.h"
#include "modules/kvtdecode/sha256.h"
#include "modules/kvtdecode/stream_reader.h"
#include "support/private_scheduler.h"
#include "support/tcp_sink.h"

namespace {

namespace fs = std::filesystem;
using kvt::test::PrivateScheduler;
using kvt::test::TcpSink;

const std::string kBin = KVT_BIN_DIR;
constexpr int kProcessing = 5;
constexpr int kStopped = 6;
constexpr int kCancelled = 7;
constexpr int kCompleted = 9;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Digest(std::string_view bytes) {
  kvt::decode::Sha256 sha;
  sha.Update({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
  return sha.HexDigest();
}

// A job stream as one token per event: "{C:N:R" settings opened with copies word C, N pages
// per sheet and R 1 for reverse order; a page by its name in the job ("p3"), "_" a blank page,
// "}" settings closed; "?" a page of no job's.
class Summary final : public kvt::decode::EventSink {
 public:
  explicit Summary(const std::map<std::string, std::string>& pages) : pages_(pages) {}
  void Open(const kvt::decode::OpenEvent& event) override {
    Add("{" + std::to_string(event.copies) + ":" + std::to_string(event.pagesPerSheet) + ":" +
        (event.ReverseOrder() ? "R" : "N"));
  }
  void PageStart(const kvt::decode::PageEvent& event) override { blank_ = event.Blank(); }
  void PageData(std::span<const unsigned char> bytes) override { sha_.Update(bytes); }
  void PageEnd() override {
    const auto page = pages_.find(sha_.HexDigest());
    Add(blank_ ? "_" : page != pages_.end() ? page->second : "?");
  }
  void Close(const kvt::decode::CloseEvent&) override { Add("}"); }
  void Line(const kvt::decode::LineEvent&) override {}
  std::string text;

 private:
  void Add(const std::string& token) { text += (text.empty() ? "" : " ") + token; }
  const std::map<std::string, std::string>& pages_;
  kvt::decode::Sha256 sha_;
  bool blank_ = false;
};

class CupsFilter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kvt::test::BecomeSubreaper();
    const std::string folder = PrivateScheduler::MakeFolder();
    if (folder.empty() || !MakeServerBin(folder)) {
      whyNot_ = "cannot lay out a ServerBin folder";
      return;
    }
    fs::create_directories(folder + "/etc");
    fs::copy_file(KVT_SOURCE_DIR "/cups/kvt.types", folder + "/etc/kvt.types");
    scheduler_ = PrivateScheduler::Start({"", "ServerBin " + folder + "/serverbin", true},
                                         &whyNot_, folder);
    if (!scheduler_) return;
    sink_ = std::make_unique<TcpSink>();
    const std::string printer = "socket://127.0.0.1:" + std::to_string(sink_->Port()) + "/?snmp=false";
    // Nothing listens on port 1: the backend waits for the printer, and the job's output backs up.
    for (const auto& [queue, device] : {std::pair<std::string, std::string>{"office", printer},
                                        {"annex", printer},
                                        {"lab", printer},
                                        {"stalled", "socket://127.0.0.1:1/?snmp=false"}}) {
      std::string output;
      if (PrivateScheduler::Run({"lpadmin", "-p", queue, "-E", "-v", device, "-P",
                                 KVT_SOURCE_DIR "/cups/kvt.ppd"},
                                &output) != 0) {
        setupError_ += "lpadmin " + queue + ": " + output;
      }
    }
    // kvtsubmit's reference prints run in objects and a system folder of the test's own.
    for (const char* name : {"objects", "system", "jobs"}) {
      fs::create_directory(folder + "/" + name);
      fs::permissions(folder + "/" + name, fs::perms::owner_all);
    }
    setenv("KVT_OBJECT_DIR", (folder + "/objects").c_str(), 1);
    setenv("KVT_SYSTEM_FOLDER", (folder + "/system").c_str(), 1);
  }

  static void TearDownTestSuite() {
    kvt::test::KillServerChildren();
    sink_.reset();
    scheduler_.reset();
  }

  void SetUp() override {
    if (!scheduler_) GTEST_SKIP() << "no private CUPS scheduler: " << whyNot_;
    ASSERT_EQ(setupError_, "");
  }

  // The scheduler's ServerBin: CUPS's own backends and filters, and kvt's filter with the
  // replay server and the sample driver beside it, copied so that the filter user reaches
  // them whatever the build folder's modes (CUPS runs only root's files that nobody else may
  // write, in folders alike).
  static bool MakeServerBin(const std::string& folder) {
    const fs::path bin = folder + "/serverbin";
    std::error_code error;
    fs::create_directories(bin / "filter", error);
    fs::create_directory_symlink("/usr/lib/cups/backend", bin / "backend", error);
    fs::create_directory_symlink("/usr/lib/cups/daemon", bin / "daemon", error);
    for (const auto& entry : fs::directory_iterator("/usr/lib/cups/filter", error)) {
      fs::create_symlink(entry.path(), bin / "filter" / entry.path().filename(), error);
    }
    const std::pair<const char*, const char*> files[] = {
        {"kvtcupsfilter", "kvtcupsfilter"}, {"kvtreplay", "kvcreplay.exe"},
        {"libkvtplatform.so", nullptr},    {"libkvtplatform_cups.so", nullptr},
        {"driver.ini", nullptr},           {"kvtdespool.so", nullptr},
        {"kvtout.so", nullptr},            {"kvtjc.so", nullptr},
        {"kvtres.so", nullptr},            {"kvtjoblang.so", nullptr},
        {"kvtform.so", nullptr},           {"kvtmsg", nullptr},
        {"K_STAT32.DLL", nullptr},         {"kvtbanner", nullptr}};
    for (const auto& [from, to] : files) {
      if (!fs::copy_file(kBin + "/" + from, bin / "filter" / (to ? to : from), error)) return false;
    }
    return true;
  }

  // A job of `pages` pages whose settings are made with `settings`: its piece files, its
  // bundle, and the summary of the same pieces printed with kvtsubmit --output.
  struct Job {
    std::string bundle;
    std::vector<std::string> arguments;  // the settings, then the pages (--raw-pages)
    std::map<std::string, std::string> pages;  // page name by its data's digest
  };

  static Job MakeJob(const std::string& name, int pages, const std::vector<std::string>& settings) {
    Job job;
    const std::string folder = scheduler_->Folder() + "/jobs/" + name;
    fs::create_directories(folder);
    job.bundle = folder + ".kvtjob";
    std::vector<std::string> make = {kBin + "/kvtsubmit", "--make-settings", folder + "/settings",
                                     "--ini", kBin + "/driver.ini", "--model", "1"};
    make.insert(make.end(), settings.begin(), settings.end());
    std::string output;
    EXPECT_EQ(PrivateScheduler::Run(make, &output), 0) << output;
    job.arguments.push_back(folder + "/settings");
    for (int page = 1; page <= pages; ++page) {
      std::string data;
      while (data.size() < 4000) data += name + " page " + std::to_string(page) + "\n";
      const std::string path = folder + "/page" + std::to_string(page);
      std::ofstream(path, std::ios::binary) << data;
      job.pages[Digest(data)] = name + "p" + std::to_string(page);
      job.arguments.push_back(path);
    }
    std::vector<std::string> bundle = {kBin + "/kvtsubmit", "--bundle", job.bundle, "--raw-pages"};
    bundle.insert(bundle.end(), job.arguments.begin(), job.arguments.end());
    EXPECT_EQ(PrivateScheduler::Run(bundle, &output), 0) << output;
    return job;
  }

  // kvtsubmit --output of the job's pieces (with other settings when given), summarised.
  static std::string Reference(const Job& job, const std::string& settings = {}) {
    const std::string out = job.bundle + ".prn";
    std::vector<std::string> submit = {kBin + "/kvtsubmit", "-q", "--ini", kBin + "/driver.ini",
                                       "--output", out, "--raw-pages"};
    submit.insert(submit.end(), job.arguments.begin(), job.arguments.end());
    if (!settings.empty()) submit[submit.size() - job.pages.size() - 1] = settings;
    std::string output;
    EXPECT_EQ(PrivateScheduler::Run(submit, &output), 0) << output;
    return Summarise(ReadAll(out), job);
  }

  static std::string Summarise(const std::string& stream, const Job& job) {
    Summary summary(job.pages);
    kvt::decode::MemorySource source(
        {reinterpret_cast<const unsigned char*>(stream.data()), stream.size()});
    if (auto error = kvt::decode::ReadJobStream(source, summary)) {
      return summary.text + " damaged at " + std::to_string(error->offset) + ": " + error->reason;
    }
    return summary.text;
  }

  // lp over IPP/TCP, as from another machine; the CUPS job id (0 when lp failed).
  static int Lp(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {
        "env", "CUPS_SERVER=127.0.0.1:" + std::to_string(scheduler_->TcpPort()), "lp"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::string output;
    if (PrivateScheduler::Run(command, &output) != 0) {
      ADD_FAILURE() << output;
      return 0;
    }
    // "request id is office-12 (1 file(s))"
    const std::size_t dash = output.find('-', output.find("request id is "));
    return dash == std::string::npos ? 0 : std::atoi(output.c_str() + dash + 1);
  }

  // Waits until `done` holds (or the safety time-out passes); its last answer.
  static bool Eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  static fs::path JobFolder(int jobId) {
    return fs::path(scheduler_->Folder()) / "spool/tmp" / ("kvtcups-" + std::to_string(jobId));
  }

  static bool NothingLeftInTempDir() {
    return fs::is_empty(fs::path(scheduler_->Folder()) / "spool/tmp");
  }

  static inline std::unique_ptr<PrivateScheduler> scheduler_;
  static inline std::unique_ptr<TcpSink> sink_;
  static inline std::string whyNot_;
  static inline std::string setupError_;
};

// The demo's job (two pages on a sheet, reverse order, two collated copies) prints the same
// pages in the same order as kvtsubmit --output, is counted in the page log, and leaves
// nothing in CUPS's TMPDIR.
TEST_F(CupsFilter, ABundleSentOverIppPrintsTheSamePagesAsKvtsubmit) {
  const Job job = MakeJob("demo", 5, {"--pages-per-sheet", "2", "--reverse", "--copies", "2",
                                      "--collate"});
  const std::string expected = Reference(job);
  // A settings opening per collated copy, each with the sheets (5, blank), (3, 4), (1, 2).
  ASSERT_EQ(expected, "{1:2:R demop5 _ demop3 demop4 demop1 demop2 } "
                      "{1:2:R demop5 _ demop3 demop4 demop1 demop2 }");
  const int id = Lp({"-d", "office", job.bundle});
  const std::vector<std::string> received = sink_->TakeDocuments(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(Summarise(received[0], job), expected);
  EXPECT_TRUE(Eventually([&] { return scheduler_->JobState(id) == kCompleted; }));
  // Six sheets: three of each collated copy.
  EXPECT_NE(ReadAll(scheduler_->Folder() + "/log/page_log")
                .find("office root " + std::to_string(id) + " "),
            std::string::npos);
  EXPECT_TRUE(Eventually(NothingLeftInTempDir));
}

// Run by hand as CUPS would run it without a file argument: the bundle on standard input, the
// printer's bytes on standard output, a PAGE: line for each sheet on standard error, and its
// private folder gone from TMPDIR afterwards.
TEST_F(CupsFilter, ReadsABundleOnStandardInput) {
  const Job job = MakeJob("piped", 5, {"--pages-per-sheet", "2", "--copies", "2", "--collate"});
  const std::string temp = scheduler_->Folder() + "/jobs/piped-temp";
  fs::create_directory(temp);
  const std::string out = scheduler_->Folder() + "/jobs/piped.out";
  std::string messages;
  ASSERT_EQ(PrivateScheduler::Run({"env", "-u", "PPD", "TMPDIR=" + temp, "sh", "-c",
                                   "exec \"$0\" 41 user title 1 '' < \"$1\" > \"$2\"",
                                   kBin + "/kvtcupsfilter", job.bundle, out},
                                  &messages),
            0)
      << messages;
  EXPECT_EQ(Summarise(ReadAll(out), job), Reference(job));
  // Two collated copies of three sheets.
  EXPECT_NE(messages.find("PAGE: 6 1\n"), std::string::npos) << messages;
  EXPECT_EQ(messages.find("PAGE: 7 "), std::string::npos) << messages;
  EXPECT_TRUE(fs::is_empty(temp));
}

// -n, -o collate, -o number-up and -o outputorder print what the same settings made with
// kvtsubmit --make-settings print; a bundle's own layout stays without them.
TEST_F(CupsFilter, JobOptionsChangeThePrintedSheets) {
  const Job job = MakeJob("plain", 5, {});
  const struct {
    std::vector<std::string> options;
    std::vector<std::string> settings;
  } cases[] = {
      {{"-n", "2", "-o", "number-up=2", "-o", "outputorder=reverse"},
       {"--copies", "2", "--pages-per-sheet", "2", "--reverse"}},
      {{"-n", "2", "-o", "collate=true"}, {"--copies", "2", "--collate"}},
      {{"-o", "number-up=4"}, {"--pages-per-sheet", "4"}},
  };
  for (const auto& c : cases) {
    const std::string settings = scheduler_->Folder() + "/jobs/plain-options";
    std::vector<std::string> make = {kBin + "/kvtsubmit", "--make-settings", settings, "--ini",
                                     kBin + "/driver.ini", "--model", "1"};
    make.insert(make.end(), c.settings.begin(), c.settings.end());
    ASSERT_EQ(PrivateScheduler::Run(make), 0);
    const std::string expected = Reference(job, settings);
    EXPECT_NE(expected, Reference(job)) << "the settings change what prints";
    std::vector<std::string> lp = {"-d", "office"};
    lp.insert(lp.end(), c.options.begin(), c.options.end());
    lp.push_back(job.bundle);
    Lp(lp);
    const std::vector<std::string> received = sink_->TakeDocuments(1);
    ASSERT_EQ(received.size(), 1u) << expected;
    EXPECT_EQ(Summarise(received[0], job), expected);
  }
}

// A damaged bundle and an option kvt cannot do stop their jobs with the reason, which lpstat
// shows; the queue takes and prints the next job.
TEST_F(CupsFilter, AFailedJobShowsItsReasonAndTheQueuePrintsOn) {
  const Job job = MakeJob("after", 2, {});
  const std::string cut = scheduler_->Folder() + "/jobs/cut.kvtjob";
  const std::string bytes = ReadAll(job.bundle);
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() - 10);
  const struct {
    std::vector<std::string> lp;
    const char* reason;
  } cases[] = {
      {{"-d", "office", cut}, "Status: the bundle of the job is damaged at byte "},
      {{"-d", "office", "-o", "number-up=6", job.bundle},
       "Status: number-up=6 is not supported: kvt puts 1, 2 or 4 pages on a sheet"},
  };
  for (const auto& c : cases) {
    const int id = Lp(c.lp);
    ASSERT_TRUE(Eventually([&] { return scheduler_->JobState(id) == kStopped; })) << c.reason;
    std::string listing;
    PrivateScheduler::Run({"lpstat", "-l", "-o", "office"}, &listing);
    EXPECT_NE(listing.find(c.reason), std::string::npos) << listing;
    PrivateScheduler::Run({"cancel", std::to_string(id)});
  }
  Lp({"-d", "office", job.bundle});
  const std::vector<std::string> received = sink_->TakeDocuments(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(Summarise(received[0], job), Reference(job));
  EXPECT_TRUE(Eventually(NothingLeftInTempDir));
}

// cancel in the middle of a job (its printer does not answer, so the job's output backs up)
// ends the CUPS job; the filter's private folder and replay server go with it.
TEST_F(CupsFilter, CancelInMidJobEndsItAndLeavesNothing) {
  const Job job = MakeJob("long", 200, {});
  const int id = Lp({"-d", "stalled", job.bundle});
  const fs::path objects = JobFolder(id) / "objects";
  ASSERT_TRUE(Eventually([&] {
    std::error_code error;
    return scheduler_->JobState(id) == kProcessing && !fs::is_empty(objects, error) && !error;
  })) << "the filter's replay server never ran";
  ASSERT_EQ(PrivateScheduler::Run({"env", "CUPS_SERVER=127.0.0.1:" +
                                              std::to_string(scheduler_->TcpPort()),
                                   "cancel", std::to_string(id)}),
            0);
  EXPECT_TRUE(Eventually([&] { return scheduler_->JobState(id) == kCancelled; }));
  EXPECT_TRUE(Eventually([&] { return !fs::exists(JobFolder(id)); }))
      << "the job's private folder stays";
  EXPECT_TRUE(Eventually([&] {
    for (const auto& process : fs::directory_iterator("/proc")) {
      if (ReadAll(process.path() / "environ").find(objects.string()) != std::string::npos) {
        return false;
      }
    }
    return true;
  })) << "a process of the job's objects stays";
}

// Three users send a job each at once, to three queues: each printer receives its own job's
// pages alone, and the page log names each user.
TEST_F(CupsFilter, ThreeUsersAtOnceEachPrintTheirOwnJob) {
  const std::pair<const char*, const char*> users[] = {
      {"alice", "office"}, {"bob", "annex"}, {"carol", "lab"}};
  std::map<std::string, Job> jobs;
  std::map<std::string, std::string> expected;
  for (const auto& [user, queue] : users) {
    jobs[user] = MakeJob(user, 3, {"--pages-per-sheet", "2"});
    expected[user] = Reference(jobs[user]);
  }
  std::vector<std::future<int>> sent;
  for (const auto& [user, queue] : users) {
    sent.push_back(std::async(std::launch::async, [&jobs, user = std::string(user),
                                                   queue = std::string(queue)] {
      return Lp({"-U", user, "-d", queue, jobs[user].bundle});
    }));
  }
  for (auto& id : sent) EXPECT_GT(id.get(), 0);
  const std::vector<std::string> received = sink_->TakeDocuments(3);
  ASSERT_EQ(received.size(), 3u);
  std::map<std::string, std::string> printed;
  for (const std::string& document : received) {
    for (const auto& [user, job] : jobs) {
      const std::string summary = Summarise(document, job);
      if (summary.find(user) != std::string::npos) printed[user] = summary;
    }
  }
  EXPECT_EQ(printed, expected);
  ASSERT_TRUE(Eventually([&] {
    const std::string log = ReadAll(scheduler_->Folder() + "/log/page_log");
    return log.find(" alice ") != std::string::npos && log.find(" bob ") != std::string::npos &&
           log.find(" carol ") != std::string::npos;
  }));
  EXPECT_TRUE(Eventually(NothingLeftInTempDir));
}

}  // namespace
