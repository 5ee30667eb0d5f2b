// Whole jobs printed in-process: the caller's side indexes the pages, the replay worker hands
// them to the recording job-control module, whose page calls reach the output file through the
// real output channel. Also: the close of a job whose worker still runs, a module that refuses
// a page, and the wake-up of the worker by a completed sheet.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/object_names.h"
#include "despool/despool_job_fixture.h"
#include "despool/end_of_document.h"
#include "despool/job_lifecycle.h"
#include "despool/outcome.h"
#include "despool/page_index.h"
#include "despool/replay_worker.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/sync.h"

namespace kvt {
namespace {

using test::BodyOptions;

class JobPrintingTest : public test::DespoolJobTest {
 protected:
  void SetUp() override {
    DespoolJobTest::SetUp();
    driver_->NameModules(
        {{"JobConModule", "kvt_recording_job_control"}, {"OutputModule95", "kvtout"}});
    // What the replay server has made before any job runs.
    spoolMutex_ = plat::CreateMutex(kSpoolMutexName, false);
    ASSERT_NE(spoolMutex_, plat::kNoHandle);
    logPath_ = Root() + "/jc.log";
    log_ = std::make_unique<test::ScopedEnvironment>("KVT_JC_LOG", logPath_.c_str());
    output_ = plat::OpenFile((Root() + "/out.prn").c_str(), plat::kGenericWrite,
                             plat::kShareRead, plat::Disposition::CreateAlways);
    ASSERT_NE(output_, plat::kInvalidHandle);
    job_->outputHandle = output_;
  }

  void TearDown() override {
    CloseJob(job_);
    job_ = nullptr;
    if (output_ != plat::kInvalidHandle) plat::CloseHandle(output_);
    output_ = plat::kInvalidHandle;
    if (spoolMutex_ != plat::kNoHandle) plat::CloseHandle(spoolMutex_);
    spoolMutex_ = plat::kNoHandle;
    log_.reset();
    DespoolJobTest::TearDown();
  }

  // The job-control module's log, one entry per call, with its settings handles left out:
  // "open", "close", and the pages as "<leaf>/<disposable>" ("-" a blank page).
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    for (const std::string& line : test::LogLines(logPath_)) {
      std::istringstream words(line);
      std::string kind, handle, leaf, disposable;
      words >> kind >> handle >> leaf >> disposable;
      calls.push_back(kind == "page" ? leaf + "/" + disposable.substr(11) : kind);
    }
    return calls;
  }
  std::string Output() const { return test::ReadHostFile(Root() + "/out.prn").value_or("<none>"); }

  plat::Handle spoolMutex_ = plat::kNoHandle;
  plat::Handle output_ = plat::kInvalidHandle;
  std::string logPath_;
  std::unique_ptr<test::ScopedEnvironment> log_;
};

BodyOptions Options(std::uint16_t selector, std::uint16_t arrangement, bool doubleSheet,
                    bool reverse, bool collate, std::int16_t copies) {
  BodyOptions options;
  options.layoutSelector = selector;
  options.arrangement = arrangement;
  options.doubleSheet = doubleSheet;
  options.reverse = reverse;
  options.collate = collate;
  options.copies = copies;
  return options;
}

TEST_F(JobPrintingTest, PagesReachTheModuleInSheetOrder) {
  struct Case {
    const char* label;
    BodyOptions options;
    std::vector<std::string> pages;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"one per sheet", {}, {"P1", "P2", "P3"},
       {"open", "P1/1", "P2/1", "P3/1", "close"}},
      {"two per sheet, filled", Options(1, 0, false, false, false, 1), {"P1", "P2", "P3"},
       {"open", "P1/1", "P2/1", "P3/1", "-/1", "close"}},
      {"arranged on double sheets", Options(2, 1, true, false, false, 1),
       {"P1", "P2", "P3", "P4", "P5"},
       {"open", "P2/1", "P3/1", "P4/1", "P1/1", "-/1", "-/1", "-/1", "P5/1", "close"}},
      {"reverse, one per sheet", Options(0, 0, false, true, false, 1), {"P1", "P2", "P3"},
       {"open", "P3/1", "P2/1", "P1/1", "close"}},
      {"reverse, two per sheet", Options(1, 0, false, true, false, 1), {"P1", "P2", "P3"},
       {"open", "P3/1", "-/1", "P1/1", "P2/1", "close"}},
      // Each copy reloads the settings of its first page; only the last pass may dispose.
      {"collated copies", Options(0, 0, false, false, true, 2), {"P1", "P2"},
       {"open", "P1/0", "P2/0", "close", "open", "P1/1", "P2/1", "close"}},
      {"reverse with collate", Options(0, 0, false, true, true, 2), {"P1", "P2"},
       {"open", "P2/0", "P1/0", "close", "open", "P2/1", "P1/1", "close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    ASSERT_TRUE(GiveSettings("S1", c.options, 17));
    for (const std::string& page : c.pages) ASSERT_TRUE(GivePages({page}));
    EndDoc(*job_);
    EXPECT_EQ(job_->workerThread, plat::kNoHandle);
    EXPECT_FALSE(job_->HasFlag(JobFlag::Stopped));
    // Printed pieces and settings are gone already; only the index waits for the close.
    EXPECT_EQ(Files(), (std::set<std::string>{std::string(job_->indexPath).substr(9)}));
    EXPECT_EQ(Calls(), c.calls);
    std::string printed;
    for (const std::string& call : c.calls) {
      if (call != "open" && call != "close") {
        printed += "page " + call.substr(0, call.find('/')) + "\n";
      }
    }
    EXPECT_EQ(Output(), printed);

    CloseJob(job_);
    job_ = nullptr;
    EXPECT_TRUE(Files().empty()) << ::testing::PrintToString(Files());
  }
}

TEST_F(JobPrintingTest, CloseStopsARunningWorker) {
  for (bool keepFiles : {false, true}) {
    SCOPED_TRACE(keepFiles);
    TearDown();
    SetUp();
    const std::uint32_t handles = plat::OpenHandleCount();
    if (keepFiles) job_->SetFlags(JobFlag::KeepFiles);
    ASSERT_TRUE(GiveSettings("S1", Options(1, 0, false, false, false, 1), 17));
    ASSERT_TRUE(GivePages({"P1", "P2", "P3"}));  // the third page's sheet is still open
    ASSERT_NE(job_->workerThread, plat::kNoHandle);
    const std::set<std::string> files = Files();
    CloseJob(job_);  // no end of document: the worker is asked to stop and joined
    job_ = nullptr;
    EXPECT_EQ(plat::OpenHandleCount(), handles - 1);  // all but the closed job's own event
    const std::vector<std::string> calls = Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "open"),
              std::count(calls.begin(), calls.end(), "close"));
    if (keepFiles) {
      EXPECT_EQ(Files(), files);
    } else {
      EXPECT_TRUE(Files().empty()) << ::testing::PrintToString(Files());
    }
  }
}

// With the switch at 2 a job prints as usual, but the module is told that no page is
// disposable, and every piece and both page indexes stay after the close.
TEST_F(JobPrintingTest, KeepFilesSwitchLeavesEveryFile) {
  const plat::Handle key = plat::CreateKey("SOFTWARE\\ORVEL\\PRINTER\\KVCLUE", nullptr,
                                           plat::kKeyNonVolatile, plat::kKeyAllAccess);
  ASSERT_NE(key, plat::kNoHandle);
  ASSERT_TRUE(plat::WriteNumber(key, "KVCLUE", 2));
  plat::CloseKey(key);
  CloseJob(job_);
  job_ = StartDoc(output_, 7, 1);
  ASSERT_NE(job_, nullptr);
  ASSERT_TRUE(job_->HasFlag(JobFlag::KeepFiles));

  ASSERT_TRUE(GiveSettings("S1", Options(0, 0, false, true, false, 1), 17));
  ASSERT_TRUE(GivePages({"P1", "P2"}));
  const std::set<std::string> files = {"S1", "P1", "P2", std::string(job_->indexPath).substr(9),
                                       std::string(job_->reverseIndexPath).substr(9)};
  EndDoc(*job_);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"open", "P2/0", "P1/0", "close"}));
  EXPECT_EQ(Output(), "page P2\npage P1\n");
  CloseJob(job_);
  job_ = nullptr;
  EXPECT_EQ(Files(), files);
}

TEST_F(JobPrintingTest, RefusedPageStopsTheJob) {
  test::ScopedEnvironment refuse("KVT_JC_REFUSE_LEAF", "P2");
  ASSERT_TRUE(GiveSettings("S1", {}, 17));
  ASSERT_TRUE(GivePages({"P1", "P2"}));
  EndDoc(*job_);
  EXPECT_TRUE(job_->HasFlag(JobFlag::Stopped));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"open", "P1/1", "P2/1", "close"}));
  const JobOutcomeRecord outcome = ReportJobOutcome(*job_);
  EXPECT_EQ(outcome.kind, JOB_OUTCOME_FAILED);
  EXPECT_STREQ(outcome.reason, "page 2: the job-control module refused it");
  EXPECT_EQ(outcome.failedPage, 2u);
  EXPECT_EQ(outcome.noticeCount, 1u);
  EXPECT_EQ(outcome.notices[0], 505);
  // Later input is accepted and dropped, and the close deletes what it left untouched.
  WritePage("P5");
  EXPECT_TRUE(StartPage(*job_, SpoolPath("P5").c_str()));
  EXPECT_TRUE(EndPage(*job_));
  CloseJob(job_);
  job_ = nullptr;
  EXPECT_EQ(Files(), std::set<std::string>{});
}

// The first page's end starts the printing: its pre-scan finds the piece gone and refuses the
// page with one notice 505; no worker is started.
TEST_F(JobPrintingTest, PagePieceRemovedBeforeItsEndIsToldOnce) {
  ASSERT_TRUE(GiveSettings("S1", {}, 17));
  WritePage("P1");
  ASSERT_TRUE(StartPage(*job_, SpoolPath("P1").c_str()));
  std::filesystem::remove(HostPath("P1"));
  EXPECT_FALSE(EndPage(*job_));
  EXPECT_EQ(job_->workerThread, plat::kNoHandle);
  EXPECT_EQ(driver_->Notices(1), std::vector<int>{505});
}

// A page after the end of the document would start a second worker; it is refused.
TEST_F(JobPrintingTest, PageAfterTheEndOfTheDocumentIsRefused) {
  ASSERT_TRUE(GiveSettings("S1", {}, 17));
  ASSERT_TRUE(GivePages({"P1"}));
  EndDoc(*job_);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"open", "P1/1", "close"}));
  WritePage("P2");
  EXPECT_FALSE(StartPage(*job_, SpoolPath("P2").c_str()));
  EXPECT_FALSE(EndPage(*job_));
  EXPECT_EQ(job_->workerThread, plat::kNoHandle);
  CloseJob(job_);
  job_ = nullptr;
  EXPECT_EQ(Calls(), (std::vector<std::string>{"open", "P1/1", "close"}));
  EXPECT_EQ(driver_->Notices(), std::vector<int>{});
}

TEST_F(JobPrintingTest, CompletedSheetWakesTheWorker) {
  // With a minute between looks, only the caller's wake-up explains a prompt page.
  testing::SetWorkerPollPeriod(60000);
  std::filesystem::remove(logPath_);
  test::LineFifo log(logPath_);
  ASSERT_TRUE(GiveSettings("S1", {}, 17));
  ASSERT_TRUE(GivePages({"P1"}));
  const auto first = log.NextLines(2, 10000);
  ASSERT_TRUE(first);
  EXPECT_NE((*first)[1].find(" P1 "), std::string::npos) << (*first)[1];
  ASSERT_TRUE(GivePages({"P2"}));
  const auto second = log.NextLines(1, 10000);
  ASSERT_TRUE(second) << "the completed sheet did not wake the worker";
  EXPECT_NE(second->front().find(" P2 "), std::string::npos) << second->front();
  EndDoc(*job_);  // the end record wakes it too
  const auto last = log.NextLines(1, 10000);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->front().substr(0, 5), "close");
  testing::SetWorkerPollPeriod(kWorkerPollMs);
}

}  // namespace
}  // namespace kvt
