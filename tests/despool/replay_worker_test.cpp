// The index replay worker on its own thread: whole jobs, collated copies, the end-of-document
// record, the failure paths with and without notice, the stop request, and the wake-up by an
// appended sheet. Every wait has a time-out only as a safety net.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "despool/replay_worker.h"
#include "platform/handle.h"
#include "replay_fixture.h"

namespace kvt::test {
namespace {

constexpr std::uint32_t kHour = 3600 * 1000;

class ReplayWorkerTest : public ReplayFixture {
 protected:
  void SetUp() override {
    ReplayFixture::SetUp();
    Bind();
  }
  void TearDown() override {
    ReplayFixture::TearDown();
    kvt::testing::SetWorkerPollPeriod(kWorkerPollMs);
  }

  // Settings S1.TMP and page pieces rendered with them.
  void WritePieces(const std::vector<std::string>& pages) {
    WriteSettingsPiece("S1.TMP", {.marker = 7});
    for (const std::string& page : pages) WritePagePiece(page, "S1.TMP");
  }

  // The worker released the index lock, the channel and, on a failure, stopped the job.
  void ExpectReleased(bool stopped) {
    EXPECT_EQ(job_->outputChannel, nullptr);
    EXPECT_EQ(job_->jobControlHandle, 0u);
    EXPECT_EQ(job_->HasFlag(JobFlag::Stopped), stopped);
    ASSERT_TRUE(job_->indexLock.TryEnter());
    job_->indexLock.Leave();
  }
};

// ---- Whole jobs --------------------------------------------------------------------------

struct JobCase {
  const char* name;
  std::uint32_t flags;
  IndexBytes index;
  std::vector<std::string> pages;  // as handed, "-" for a blank page
  std::uint32_t totalPages;
};
// Shown by its name in test listings, not as a dump of its bytes.
void PrintTo(const JobCase& tested, std::ostream* out) { *out << tested.name; }

class WholeJobTest : public ReplayWorkerTest, public ::testing::WithParamInterface<JobCase> {};

TEST_P(WholeJobTest, EmitsEverySheetInOrderAndCloses) {
  const JobCase& job = GetParam();
  job_->SetFlags(job.flags);
  std::vector<std::string> pieces;
  for (const std::string& page : job.pages) {
    if (page != "-") pieces.push_back(page);
  }
  WritePieces(pieces);
  CreateIndex(job.index.bytes());
  StartWorker();
  ASSERT_TRUE(WorkerEnded());

  std::vector<std::string> calls{"open copies=1 word700=0 marker=7"};
  std::string output;
  for (const std::string& page : job.pages) {
    calls.push_back("page " + page + " disposable=1 link=0");
    output += "page " + page + "\n";
  }
  calls.push_back("close");
  EXPECT_EQ(CallsWithoutHandles(), calls);
  EXPECT_EQ(Output(), output);
  EXPECT_EQ(job_->jobDetails.totalPages, job.totalPages);
  for (const std::string& piece : pieces) EXPECT_FALSE(SpoolHas(piece)) << piece;
  EXPECT_FALSE(SpoolHas("S1.TMP"));
  ExpectReleased(false);
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, WholeJobTest,
    ::testing::Values(
        JobCase{"OneSheet", 0, IndexBytes().Page("P1").EndSheet().EndDocument(), {"P1"}, 1},
        JobCase{"SheetsInOrder", 0,
                IndexBytes().Page("P1").Page("P2").EndSheet().Page("P3").Blank().EndSheet()
                    .EndDocument(),
                {"P1", "P2", "P3", "-"}, 2},
        JobCase{"DoubleSheetsCountTwoPagesEach", JobFlag::DoubleSheet,
                IndexBytes().Page("P1").EndSheet().Page("P2").EndSheet().Page("P3").EndSheet()
                    .EndDocument(),
                {"P1", "P2", "P3"}, 6},
        // Names may hold the terminator bytes; only the grammar tells where records begin.
        JobCase{"TerminatorBytesInsideNames", 0,
                IndexBytes().Page("P\xFE").EndSheet().Page("Q\xFF\xFE").EndSheet().EndDocument(),
                {"P\xFE", "Q\xFF\xFE"}, 2}),
    CaseName());

TEST_F(ReplayWorkerTest, CollatedCopiesReplayTheIndexAndDeleteThePiecesAfterTheLastPass) {
  job_->copies = 3;
  job_->SetFlags(JobFlag::Collate);
  WritePieces({"P1", "P2"});
  CreateIndex(IndexBytes().Page("P1").EndSheet().Page("P2").EndSheet().Copies(2).EndDocument()
                  .bytes());
  StartWorker();
  ASSERT_TRUE(WorkerEnded());

  // link=-1 would mean that a piece was gone before its last emission.
  const std::vector<std::string> pass = {"open copies=1 word700=0 marker=7",
                                         "page P1 disposable=0 link=0",
                                         "page P2 disposable=0 link=0", "close"};
  std::vector<std::string> calls;
  calls.insert(calls.end(), pass.begin(), pass.end());
  calls.insert(calls.end(), pass.begin(), pass.end());
  calls.insert(calls.end(), {"open copies=1 word700=0 marker=7", "page P1 disposable=1 link=0",
                             "page P2 disposable=1 link=0", "close"});
  EXPECT_EQ(CallsWithoutHandles(), calls);
  EXPECT_EQ(Output(), "page P1\npage P2\npage P1\npage P2\npage P1\npage P2\n");
  EXPECT_EQ(job_->jobDetails.totalPages, 6u);
  for (const char* piece : {"P1", "P2", "S1.TMP"}) EXPECT_FALSE(SpoolHas(piece)) << piece;
  ExpectReleased(false);
}

TEST_F(ReplayWorkerTest, EndOfDocumentClosesTheSettingsAndDeletesTheirPiece) {
  // Copies were asked for but no copies record came: the settings piece waits for the end.
  job_->copies = 2;
  job_->SetFlags(JobFlag::Collate);
  WritePieces({"P1"});
  CreateIndex(IndexBytes().Page("P1").EndSheet().EndDocument().bytes());
  StartWorker();
  ASSERT_TRUE(WorkerEnded());

  EXPECT_EQ(CallsWithoutHandles(),
            (std::vector<std::string>{"open copies=1 word700=0 marker=7",
                                      "page P1 disposable=0 link=0", "close"}));
  EXPECT_FALSE(SpoolHas("S1.TMP"));
  EXPECT_TRUE(SpoolHas("P1"));  // handed over for another copy: the close deletes it
  ExpectReleased(false);
}

TEST_F(ReplayWorkerTest, FormOutputWritesThroughTheFileCallAndClosesTheFormFile) {
  job_->SetFlags(JobFlag::FormOutput);
  job_->outputMode = OUTPUT_REQUEST_SPOOLER;  // the form file is a file all the same
  WritePieces({"P1"});
  CreateIndex(IndexBytes().Page("P1").EndSheet().EndDocument().bytes());
  StartWorker();
  ASSERT_TRUE(WorkerEnded());

  EXPECT_EQ(Output(), "page P1\n");
  EXPECT_EQ(job_->outputHandle, plat::kNoHandle);
  ExpectReleased(false);
}

// ---- Failures ----------------------------------------------------------------------------

struct WorkerFailureCase {
  const char* name;
  IndexBytes index;
  const char* refusedLeaf;            // null: the module takes every page
  std::vector<std::string> handed;    // the pages the module saw
  std::optional<std::string> notice;  // the notice raised, if any
};
// Shown by its name in test listings, not as a dump of its bytes.
void PrintTo(const WorkerFailureCase& tested, std::ostream* out) { *out << tested.name; }

class WorkerFailureTest : public ReplayWorkerTest,
                          public ::testing::WithParamInterface<WorkerFailureCase> {};

TEST_P(WorkerFailureTest, StopsTheJobAndClosesItsOutput) {
  const WorkerFailureCase& failure = GetParam();
  ScopedEnvironment refuse("KVT_JC_REFUSE_LEAF", failure.refusedLeaf);
  WritePieces({"P1", "P2", "P3"});
  CreateIndex(failure.index.bytes());
  StartWorker();
  ASSERT_TRUE(WorkerEnded());

  std::vector<std::string> calls{"open copies=1 word700=0 marker=7"};
  std::string output;
  for (const std::string& page : failure.handed) {
    calls.push_back("page " + page + " disposable=1 link=0");
    output += "page " + page + "\n";
  }
  calls.push_back("close");
  EXPECT_EQ(CallsWithoutHandles(), calls);
  EXPECT_EQ(Output(), output);
  if (failure.notice) {
    EXPECT_EQ(NextNoticeCode(), failure.notice);
  } else {
    EXPECT_TRUE(NoNoticeRaised());
  }
  EXPECT_TRUE(SpoolHas("P3"));  // never emitted: left to the close
  ExpectReleased(true);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, WorkerFailureTest,
    ::testing::Values(
        WorkerFailureCase{"DamagedRecordByte",
                          IndexBytes().Page("P1").EndSheet().Byte(3).Page("P3").EndSheet()
                              .EndDocument(),
                          nullptr, {"P1"}, "505"},
        WorkerFailureCase{"DamagedByteAfterTheLastSheet",
                          IndexBytes().Page("P1").EndSheet().Byte(3), nullptr, {"P1"}, "505"},
        WorkerFailureCase{"AbsurdCopiesCount",
                          IndexBytes().Page("P1").EndSheet().Copies(0x7FFFFFFF).EndDocument(),
                          nullptr, {"P1"}, "505"},
        WorkerFailureCase{"MissingPagePiece",
                          IndexBytes().Page("P1").EndSheet().Page("P9").EndSheet().Page("P3")
                              .EndSheet().EndDocument(),
                          nullptr, {"P1"}, "505"},
        WorkerFailureCase{"ModuleRefusesAPage",
                          IndexBytes().Page("P1").EndSheet().Page("P2").EndSheet().Page("P3")
                              .EndSheet().EndDocument(),
                          "P2", {"P1", "P2"}, "505"}),
    CaseName());

TEST_F(ReplayWorkerTest, WithoutTheSpoolMutexNothingStarts) {
  WritePieces({"P1"});
  CreateIndex(IndexBytes().Page("P1").EndSheet().EndDocument().bytes());
  DropSpoolMutex();
  StartWorker();
  ASSERT_TRUE(WorkerEnded());
  EXPECT_TRUE(Log().empty());
  EXPECT_TRUE(SpoolHas("P1"));
  // Nothing can be printed: the job fails out loud rather than end as if it had printed.
  EXPECT_EQ(NextNoticeCode(), "507");
  ExpectReleased(true);
}

// ---- Waking up ---------------------------------------------------------------------------
// The poll period is an hour here: only a wake-up explains a prompt pass.

TEST_F(ReplayWorkerTest, AnAppendedSheetWakesTheWorker) {
  kvt::testing::SetWorkerPollPeriod(kHour);
  UseLogFifo();
  WritePieces({"P1", "P2", "P3\xFE"});
  CreateIndex(IndexBytes().Page("P1").EndSheet().bytes());
  StartWorker();
  EXPECT_EQ(CallsOf(NextLogLines(2)), (std::vector<std::string>{
                                          "open copies=1 word700=0 marker=7",
                                          "page P1 disposable=1 link=0"}));

  AppendIndex(IndexBytes().Page("P2").EndSheet().bytes());
  EXPECT_EQ(CallsOf(NextLogLines(1)),
            (std::vector<std::string>{"page P2 disposable=1 link=0"}));

  // A record still being written is not replayed, even where its name holds a 254.
  const Bytes partial = {kPageRecord, 'P', '3', kEndOfDocument};
  AppendIndex(partial);
  AppendIndex(IndexBytes().Byte(0).EndSheet().EndDocument().bytes());
  EXPECT_EQ(CallsOf(NextLogLines(2)),
            (std::vector<std::string>{"page P3\xFE disposable=1 link=0", "close"}));
  ASSERT_TRUE(WorkerEnded());
  EXPECT_EQ(Output(), "page P1\npage P2\npage P3\xFE\n");
  ExpectReleased(false);
}

TEST_F(ReplayWorkerTest, AStopRequestEndsAPollingWorkerWithoutNotice) {
  kvt::testing::SetWorkerPollPeriod(kHour);
  UseLogFifo();
  WritePieces({"P1"});
  CreateIndex(IndexBytes().Page("P1").EndSheet().bytes());
  StartWorker();
  ASSERT_EQ(NextLogLines(2).size(), 2u);  // the open and page P1: the worker polls now

  job_->stopRequested.store(true);
  plat::SetEvent(job_->indexAppended);
  ASSERT_TRUE(WorkerEnded());
  EXPECT_EQ(CallsOf(NextLogLines(1)), (std::vector<std::string>{"close"}));
  EXPECT_EQ(Output(), "page P1\n");
  EXPECT_TRUE(NoNoticeRaised());
  ExpectReleased(true);
}

}  // namespace
}  // namespace kvt::test
