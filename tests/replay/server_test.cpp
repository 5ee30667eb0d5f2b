// The replay server run in-process against the recording despooler: the call sequences of the
// worker, notices through the real message program, output targets, the announcement area and
// the single instance.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/sync.h"
#include "common/job_outcome.h"
#include "common/object_names.h"
#include "replay/replay_job.h"
#include "replay/server.h"
#include "replay/worker.h"
#include "tests/replay/replay_test_helpers.h"

namespace kvt::replay::test {
namespace {

// "{X}" in an expected call stands for the file of piece X.
std::string Expand(std::string text, const SpooledJob& job) {
  for (std::size_t open; (open = text.find('{')) != std::string::npos;) {
    const std::size_t close = text.find('}', open);
    text.replace(open, close - open + 1, job.File(text.substr(open + 1, close - open - 1)));
  }
  return text;
}

void ExpectNotice(Sandbox& sandbox, std::uint16_t code) {
  const std::optional<std::vector<std::string>> items = sandbox.NextNotice();
  ASSERT_TRUE(items) << "no notice " << code;
  EXPECT_EQ((*items)[1], "KVTPRNT");
  EXPECT_EQ((*items)[2], "ORVEL/PrinterDriver");
  EXPECT_EQ((*items)[3], std::to_string(code));
  EXPECT_EQ((*items)[4], "0");
  EXPECT_EQ((*items)[5], "DRIVER.INI");
}

struct SequenceCase {
  const char* name;
  const char* fail;                 // KVT_RECORDING_FAIL, or null
  std::vector<std::string> pieces;  // "BASE:TAG", or "END"
  std::vector<std::string> calls;
  std::uint16_t notice;             // 0: none expected
  std::vector<std::string> gone;    // pieces whose files are gone afterwards
  std::vector<std::string> kept;    // pieces whose files are still there
};

void PrintTo(const SequenceCase& c, std::ostream* out) { *out << c.name; }

const std::vector<SequenceCase>& SequenceCases() {
  static const std::vector<SequenceCase> cases = {
      {"SettingsTwoPagesEnd", nullptr, {"S:SD", "P1:EP", "P2:EP", "END"},
       {"DrvSplStartDoc handle 0 0x00000001", "DrvSplSetDevmode {S} 17", "DrvSplStartPage {P1}",
        "DrvSplEndPage", "DrvSplStartPage {P2}", "DrvSplEndPage", "DrvSplEndDoc", "DrvSplClose"},
       0, {}, {}},
      {"FirstPieceIsTakenAsSettings", nullptr, {"P1:EP", "P2:EP", "END"},
       {"DrvSplStartDoc handle 0 0x00000001", "DrvSplSetDevmode {P1} 17", "DrvSplStartPage {P2}",
        "DrvSplEndPage", "DrvSplEndDoc", "DrvSplClose"},
       0, {}, {}},
      {"ReplacementBeforeFirstPageOpensTheJob", nullptr, {"S:SD", "R:RD", "P1:EP", "END"},
       {"DrvSplStartDoc handle 0 0x00000001", "DrvSplSetDevmode {R} 17", "DrvSplStartPage {P1}",
        "DrvSplEndPage", "DrvSplEndDoc", "DrvSplClose"},
       0, {"S"}, {}},
      {"ReplacementBetweenPages", nullptr, {"S:SD", "P1:EP", "R:RD", "P2:EP", "END"},
       {"DrvSplStartDoc handle 0 0x00000001", "DrvSplSetDevmode {S} 17", "DrvSplStartPage {P1}",
        "DrvSplEndPage", "DrvSplSetDevmode {R} 18", "DrvSplStartPage {P2}", "DrvSplEndPage",
        "DrvSplEndDoc", "DrvSplClose"},
       0, {}, {}},
      {"AbortLetsTheJobGoWithoutEndOfDocument", nullptr, {"S:SD", "P1:EP", "A:AD", "P2:EP"},
       {"DrvSplStartDoc handle 0 0x00000001", "DrvSplSetDevmode {S} 17", "DrvSplStartPage {P1}",
        "DrvSplEndPage", "DrvSplClose"},
       0, {"P2"}, {}},
      {"AbortWithEndStillEndsNoDocument", nullptr, {"S:SD", "P1:EP", "A:AD", "END"},
       {"DrvSplStartDoc handle 0 0x00000001", "DrvSplSetDevmode {S} 17", "DrvSplStartPage {P1}",
        "DrvSplEndPage", "DrvSplClose"},
       0, {}, {}},
      {"NamesAfterEndAreIgnored", nullptr, {"S:SD", "P1:EP", "END", "X:EP"},
       {"DrvSplStartDoc handle 0 0x00000001", "DrvSplSetDevmode {S} 17", "DrvSplStartPage {P1}",
        "DrvSplEndPage", "DrvSplEndDoc", "DrvSplClose"},
       0, {}, {"X"}},
      {"EndBeforeTheJobOpensSendsNothing", nullptr, {"P1:EP", "END", "X:EP"}, {}, 0, {"P1"}, {"X"}},
      {"StartPageFails", "DrvSplStartPage", {"S:SD", "P1:EP", "P2:EP", "END"},
       {"DrvSplStartDoc handle 0 0x00000001", "DrvSplSetDevmode {S} 17",
        "DrvSplStartPage {P1} -> fail", "DrvSplClose"},
       507, {"P2"}, {}},
      {"EndPageFails", "DrvSplEndPage", {"S:SD", "P1:EP", "END"},
       {"DrvSplStartDoc handle 0 0x00000001", "DrvSplSetDevmode {S} 17", "DrvSplStartPage {P1}",
        "DrvSplEndPage -> fail", "DrvSplClose"},
       507, {}, {}},
      {"ReplacementRefused", "DrvSplSetDevmode:2", {"S:SD", "P1:EP", "R:RD", "P2:EP", "END"},
       {"DrvSplStartDoc handle 0 0x00000001", "DrvSplSetDevmode {S} 17", "DrvSplStartPage {P1}",
        "DrvSplEndPage", "DrvSplSetDevmode {R} 18 -> fail", "DrvSplClose"},
       507, {"R", "P2"}, {}},
      {"StartDocFails", "DrvSplStartDoc", {"S:SD", "P1:EP", "END"},
       {"DrvSplStartDoc handle 0 0x00000001 -> fail"}, 0, {"S", "P1"}, {}},
      {"FirstSettingsRefused", "DrvSplSetDevmode", {"S:SD", "P1:EP", "END"},
       {"DrvSplStartDoc handle 0 0x00000001", "DrvSplSetDevmode {S} 17 -> fail", "DrvSplClose"},
       0, {"S", "P1"}, {}},
      {"UnknownTag", nullptr, {"S:SD", "P1:EP", "X:XX", "P2:EP", "END"},
       {"DrvSplStartDoc handle 0 0x00000001", "DrvSplSetDevmode {S} 17", "DrvSplStartPage {P1}",
        "DrvSplEndPage", "DrvSplClose"},
       505, {"P2"}, {"X"}},
      {"UnknownTagBeforeTheJobOpens", nullptr, {"S:SD", "X:XX", "END"}, {}, 505, {"S"}, {"X"}},
  };
  return cases;
}

class CallSequence : public ::testing::TestWithParam<SequenceCase> {
 protected:
  Sandbox sandbox_;
};

TEST_P(CallSequence, MatchesTheRecordedDespoolerCalls) {
  const SequenceCase& c = GetParam();
  if (c.fail) setenv("KVT_RECORDING_FAIL", c.fail, 1);
  SpooledJob job(sandbox_, "J1", FileOutput(sandbox_.Root() + "/out.prn"));
  std::vector<std::string> names;
  for (const std::string& piece : c.pieces) {
    const std::size_t colon = piece.find(':');
    names.push_back(colon == std::string::npos
                        ? piece
                        : job.Piece(piece.substr(0, colon), piece.substr(colon + 1)));
  }
  job.FrontEnd().Deliver(names);
  EarlyAnnouncement announcement({"J1"});
  ServerThread server;
  ASSERT_TRUE(job.FrontEnd().WaitLetGo());
  EXPECT_EQ(server.Join(), 1);

  std::vector<std::string> expected;
  for (const std::string& call : c.calls) expected.push_back(Expand(call, job));
  EXPECT_EQ(sandbox_.Calls(), expected);
  if (c.notice != 0) {
    ExpectNotice(sandbox_, c.notice);
  } else {
    EXPECT_FALSE(sandbox_.NextNotice(0));
  }
  for (const std::string& piece : c.gone) EXPECT_FALSE(Exists(job.File(piece))) << piece;
  for (const std::string& piece : c.kept) EXPECT_TRUE(Exists(job.File(piece))) << piece;
  EXPECT_FALSE(Exists(job.RecordPath()));
  EXPECT_TRUE(job.FrontEnd().LetGo());
  // After END the list is left as it is; without it the worker zeroed what it took.
  const bool endListed = std::find(c.pieces.begin(), c.pieces.end(), "END") != c.pieces.end();
  EXPECT_EQ(job.FrontEnd().Channel()[job.FrontEnd().PathLength() + 1] != 0, endListed);
}

INSTANTIATE_TEST_SUITE_P(Worker, CallSequence, ::testing::ValuesIn(SequenceCases()),
                         [](const auto& parameter) { return std::string(parameter.param.name); });

class ReplayServerTest : public ::testing::Test {
 protected:
  Sandbox sandbox_;
  std::string Output() const { return sandbox_.Root() + "/out.prn"; }
};

// The test's front end is a legacy one: it reads only the "ERROR" mark, and finishes its job
// as before; the outcome record beside the mark is there for front ends that read it.
TEST_F(ReplayServerTest, PacedJobIsDealtWithPieceByPiece) {
  WriteText(Output(), "an older file of that name");
  SpooledJob job(sandbox_, "J1", FileOutput(Output()));
  TestJob& frontEnd = job.FrontEnd();
  frontEnd.Deliver({job.Piece("S", "SD")});
  EarlyAnnouncement announcement({"J1"});
  ServerThread server;
  ASSERT_TRUE(frontEnd.WaitFinishedOpening());
  EXPECT_TRUE(Exists(job.RecordPath()));  // the job has not been opened yet

  frontEnd.Deliver({job.Piece("P1", "EP")});
  ASSERT_TRUE(frontEnd.WaitFinishedOpening());
  EXPECT_FALSE(Exists(job.RecordPath()));  // read once, and deleted
  // The older file stays until the job has printed: a job that fails leaves it as it was.
  EXPECT_EQ(ReadText(Output()), "an older file of that name");

  frontEnd.Deliver({job.Piece("P2", "EP")});
  ASSERT_TRUE(frontEnd.WaitFinishedOpening());
  EXPECT_FALSE(frontEnd.LetGo());
  frontEnd.Deliver({"END"});
  ASSERT_TRUE(frontEnd.WaitFinishedOpening());  // once more at the release
  EXPECT_TRUE(frontEnd.LetGo());
  EXPECT_EQ(server.Join(), 1);
  EXPECT_EQ(sandbox_.Calls().size(), 8u);
  EXPECT_EQ(ReadText(Output()), "") << "replaced by the job's (empty) output";
  const std::optional<JobOutcomeRecord> outcome = kvt::ReadOutcome(frontEnd.Channel());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->kind, JOB_OUTCOME_PRINTED);
}

TEST_F(ReplayServerTest, RefusedPieceNamesTouchNoFileOutsideTheSpoolFolder) {
  for (const std::string name : {"../victimEP", "..\\victimEP", "EP", "x:victimEP", "a\tbEP"}) {
    SCOPED_TRACE(name);
    Sandbox sandbox;
    const std::string victim = sandbox.Root() + "/victim.TMP";
    WritePagePiece(victim);
    SpooledJob job(sandbox, "J1", FileOutput(sandbox.Root() + "/out.prn"));
    job.FrontEnd().Deliver({job.Piece("S", "SD"), job.Piece("P1", "EP"), name, "END"});
    EarlyAnnouncement announcement({"J1"});
    ServerThread server;
    ASSERT_TRUE(job.FrontEnd().WaitLetGo());
    EXPECT_EQ(server.Join(), 1);
    ExpectNotice(sandbox, 505);
    EXPECT_TRUE(Exists(victim));
    EXPECT_EQ(sandbox.Calls().back(), "DrvSplClose");
  }
}

TEST_F(ReplayServerTest, PiecesListedAfterAFailureAreDrainedAndDeleted) {
  setenv("KVT_RECORDING_FAIL", "DrvSplStartPage", 1);
  sandbox_.HoldCall("DrvSplStartPage");
  SpooledJob job(sandbox_, "J1", FileOutput(Output()));
  job.FrontEnd().Deliver({job.Piece("S", "SD"), job.Piece("P1", "EP")});
  EarlyAnnouncement announcement({"J1"});
  ServerThread server;
  ASSERT_TRUE(sandbox_.WaitForHeldCall());
  // Listed while the worker is inside the call that fails: the release finds them in the
  // channel, not among the pieces it took.
  job.FrontEnd().Deliver({job.Piece("P2", "EP"), job.Piece("P3", "EP")});
  sandbox_.ReleaseHeldCall();
  ASSERT_TRUE(job.FrontEnd().WaitLetGo());
  EXPECT_EQ(server.Join(), 1);
  ExpectNotice(sandbox_, 507);
  EXPECT_FALSE(Exists(job.File("P2")));
  EXPECT_FALSE(Exists(job.File("P3")));
}

TEST_F(ReplayServerTest, NoOutputModeOpensNoTargetAndGoesOn) {
  for (const std::size_t recordSize : {std::size_t{1048}, std::size_t{1000}}) {
    SCOPED_TRACE(recordSize);
    Sandbox sandbox;
    const std::string output = sandbox.Root() + "/out.prn";
    SpooledJob job(sandbox, "J1", FileOutput(output));
    WriteJobRecord(job.RecordPath(), FileOutput(output), recordSize);
    const std::string settings = job.Piece("S", "SD");
    WriteSettingsPiece(job.File("S"), sandbox.IniPath(), 2);
    job.FrontEnd().Deliver({settings, job.Piece("P1", "EP"), "END"});
    EarlyAnnouncement announcement({"J1"});
    ServerThread server;
    ASSERT_TRUE(job.FrontEnd().WaitLetGo());
    EXPECT_EQ(server.Join(), 1);
    EXPECT_EQ(sandbox.Calls().front(), "DrvSplStartDoc none 0 0x00000001");
    EXPECT_EQ(sandbox.Calls().back(), "DrvSplClose");
    EXPECT_FALSE(Exists(output));
    EXPECT_FALSE(Exists(job.RecordPath()));
  }
}

// Every way the opening of the job fails before the despooler starts it, with its notice.
TEST_F(ReplayServerTest, OpeningFailuresRaiseTheirNotices) {
  struct Case {
    const char* what;
    DespoolerChoice despooler;
    RecordFields record;
    std::size_t recordSize;
    std::uint16_t notice;
  };
  const std::vector<Case> cases = {
      {"despooler not named", DespoolerChoice::NotNamed, FileOutput("/dev/null"), 1048, 503},
      {"despooler lacks DrvSplAbort", DespoolerChoice::RecordingWithoutAbort,
       FileOutput("/dev/null"), 1048, 503},
      {"record too short", DespoolerChoice::Recording, FileOutput("/dev/null"), 1047, 507},
      {"unknown printer", DespoolerChoice::Recording,
       PrinterOutput("No Such Printer", "LPT1:"), 1048, 507},
      {"output folder missing", DespoolerChoice::Recording,
       FileOutput("/nonexistent-kvt-folder/out.prn"), 1048, 507},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox(c.despooler);
    SpooledJob job(sandbox, "J1", c.record);
    WriteJobRecord(job.RecordPath(), c.record, c.recordSize);
    job.FrontEnd().Deliver({job.Piece("S", "SD"), job.Piece("P1", "EP"), "END"});
    EarlyAnnouncement announcement({"J1"});
    ServerThread server;
    ASSERT_TRUE(job.FrontEnd().WaitLetGo());
    EXPECT_EQ(server.Join(), 1);
    ExpectNotice(sandbox, c.notice);
    EXPECT_TRUE(sandbox.Calls().empty());
    EXPECT_FALSE(Exists(job.RecordPath()));
    EXPECT_FALSE(Exists(job.File("S")));
    EXPECT_FALSE(Exists(job.File("P1")));
  }
}

TEST_F(ReplayServerTest, PrinterOutputPassesTheKindAndSetsTheBannerEvent) {
  struct Case {
    std::uint32_t optionWord;
    std::uint32_t launchWord;
    const char* kind;
    bool banner;
    const char* documentMode;  // option word 0x10000 starts the spooler document in mode 2
  };
  for (const Case& c : {Case{0, 0, "0x00000002", false, "mode 0"},
                        Case{0x10000, 0x3, "0x80000002", true, "mode 2"},
                        Case{0, 0x2, "0x80000002", false, "mode 0"}}) {
    SCOPED_TRACE(c.kind);
    Sandbox sandbox;
    SpooledJob job(sandbox, "J1",
                   PrinterOutput(Sandbox::kPrinterName, "LPT1:", c.optionWord, c.launchWord));
    const plat::Handle banner = plat::CreateEvent((std::string(kBannerEventBase) + "J1").c_str(),
                                                  false, false);
    ASSERT_NE(banner, plat::kNoHandle);
    job.FrontEnd().Deliver({job.Piece("S", "SD"), job.Piece("P1", "EP"), "END"});
    EarlyAnnouncement announcement({"J1"});
    ServerThread server;
    ASSERT_TRUE(job.FrontEnd().WaitLetGo());
    EXPECT_EQ(plat::Wait(banner, 0) == plat::WaitResult::Signalled, c.banner);
    plat::CloseHandle(banner);
    EXPECT_EQ(server.Join(), 1);

    const std::vector<std::string> calls = sandbox.Calls();
    ASSERT_FALSE(calls.empty());
    const std::string startDoc = calls.front();
    EXPECT_EQ(startDoc.rfind("DrvSplStartDoc handle ", 0), 0u) << startDoc;
    EXPECT_NE(startDoc.find(c.kind), std::string::npos) << startDoc;
    EXPECT_NE(startDoc.find(c.documentMode), std::string::npos) << startDoc;
    EXPECT_EQ(startDoc.find(" 0 0x"), std::string::npos) << "spooler job id 0: " << startDoc;
    EXPECT_EQ(calls.back(), "DrvSplClose");
    // The document was ended and delivered to the printer's port.
    EXPECT_FALSE(std::filesystem::is_empty(sandbox.PrinterPort()));
  }
}

TEST_F(ReplayServerTest, AnnouncementHeaderIsZeroedWithoutStartingWorkers) {
  for (const std::int8_t count : {std::int8_t{0}, std::int8_t{-56}}) {
    SCOPED_TRACE(count);
    Sandbox sandbox;
    EarlyAnnouncement announcement(AreaBytes(count, {"J1"}));
    announcement.Area()[2] = 0x33;  // reserved
    ServerThread server;
    EXPECT_EQ(server.Join(), 1);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(announcement.Area()[i], 0) << i;
    EXPECT_EQ(announcement.Area()[4], 'J');  // beyond what was taken
  }
}

TEST_F(ReplayServerTest, OverlongIdIsRefusedAndTheRestOfTheBatchGoesOn) {
  const std::string overlong = "ABCDEFGHIJKL";
  SpooledJob refused(sandbox_, overlong, FileOutput(Output()));
  refused.FrontEnd().Deliver({refused.Piece("R", "SD"), refused.Piece("RP", "EP"), "END"});
  SpooledJob job(sandbox_, "J2", FileOutput(Output()));
  job.FrontEnd().Deliver({job.Piece("S", "SD"), job.Piece("P1", "EP"), "END"});
  EarlyAnnouncement announcement({overlong, "J2"});
  ServerThread server;
  ASSERT_TRUE(job.FrontEnd().WaitLetGo());
  EXPECT_EQ(server.Join(), 1);
  EXPECT_FALSE(refused.FrontEnd().LetGo());
  EXPECT_TRUE(Exists(refused.File("RP")));
  EXPECT_EQ(sandbox_.Calls().size(), 6u);
  // The header and both ids were taken and zeroed.
  for (std::size_t i = 0; i < 4 + 13 + 3; ++i) EXPECT_EQ(announcement.Area()[i], 0) << i;
}

// A front end may announce the moment the server lets go of the protect mutex: what the server
// took must be cleared before that, or the new id is wiped with it and never taken.
TEST_F(ReplayServerTest, IdAnnouncedRightAfterTheIntakeReleasesTheAreaIsTaken) {
  SpooledJob first(sandbox_, "J1", FileOutput(Output()));
  first.FrontEnd().Deliver({first.Piece("S", "SD"), first.Piece("P1", "EP"), "END"});
  SpooledJob second(sandbox_, "J2", FileOutput(sandbox_.Root() + "/second.prn"));
  second.FrontEnd().Deliver({second.Piece("T", "SD"), second.Piece("Q1", "EP"), "END"});
  EarlyAnnouncement announcement({"J1"});
  // The server's first release is the intake's, after taking J1.
  static bool announced = false;
  plat::testing::RunAfterNextMutexRelease([](void*) { announced = Announce({"J2"}); }, nullptr);
  ServerThread server;
  ASSERT_TRUE(first.FrontEnd().WaitLetGo());
  EXPECT_TRUE(announced);
  EXPECT_TRUE(second.FrontEnd().WaitLetGo()) << "J2 was never taken";
  EXPECT_EQ(server.Join(), 1);
}

// A server that starts removes the object files that no live process holds (left by killed
// jobs and servers); the objects of a live job, held by its front end, stay and serve.
TEST_F(ReplayServerTest, StartRemovesObjectFilesNoLiveProcessHolds) {
  const std::string stale = std::string(std::getenv("KVT_OBJECT_DIR")) + "/e-KVevntBannerJOLD";
  WriteText(stale, "the banner event of a killed server's job");
  SpooledJob job(sandbox_, "J1", FileOutput(Output()));
  job.FrontEnd().Deliver({job.Piece("S", "SD")});
  EarlyAnnouncement announcement({"J1"});
  ServerThread server;
  ASSERT_TRUE(job.FrontEnd().WaitFinishedOpening());
  EXPECT_FALSE(Exists(stale));
  job.FrontEnd().Deliver({job.Piece("P1", "EP"), "END"});
  ASSERT_TRUE(job.FrontEnd().WaitLetGo());
  EXPECT_EQ(server.Join(), 1);
  EXPECT_EQ(sandbox_.Calls().size(), 6u);
}

TEST_F(ReplayServerTest, SecondServerEndsAtOnceAndTheFirstServesOn) {
  SpooledJob job(sandbox_, "J1", FileOutput(Output()));
  job.FrontEnd().Deliver({job.Piece("S", "SD")});
  EarlyAnnouncement announcement({"J1"});
  ServerThread server;
  ASSERT_TRUE(job.FrontEnd().WaitFinishedOpening());  // the first server serves

  EXPECT_EQ(RunReplayServer(), 0);

  job.FrontEnd().Deliver({job.Piece("P1", "EP"), "END"});
  ASSERT_TRUE(job.FrontEnd().WaitLetGo());
  EXPECT_EQ(server.Join(), 1);
  EXPECT_EQ(sandbox_.Calls().back(), "DrvSplClose");
}

TEST_F(ReplayServerTest, JobsAnnouncedLaterToARunningServerAreTaken) {
  SpooledJob first(sandbox_, "J1", FileOutput(Output()));
  first.FrontEnd().Deliver({first.Piece("S", "SD")});
  EarlyAnnouncement announcement({"J1"});
  ServerThread server;
  ASSERT_TRUE(first.FrontEnd().WaitFinishedOpening());

  SpooledJob second(sandbox_, "J2", FileOutput(sandbox_.Root() + "/second.prn"));
  second.FrontEnd().Deliver({second.Piece("T", "SD"), second.Piece("Q1", "EP"), "END"});
  ASSERT_TRUE(Announce({"J2"}));
  ASSERT_TRUE(second.FrontEnd().WaitLetGo());
  first.FrontEnd().Deliver({"END"});
  ASSERT_TRUE(first.FrontEnd().WaitLetGo());
  EXPECT_EQ(server.Join(), 1);
  EXPECT_FALSE(Announce({"J3"}));  // the server is gone, and its objects with it
}

TEST_F(ReplayServerTest, JobOfAFrontEndThatDiedIsLetGo) {
  SpooledJob job(sandbox_, "J1", FileOutput(Output()));
  job.FrontEnd().Deliver({job.Piece("S", "SD")});
  EarlyAnnouncement announcement({"J1"});
  ServerThread server;
  ASSERT_TRUE(job.FrontEnd().WaitFinishedOpening());
  job.FrontEnd().Deliver({job.Piece("P1", "EP")});
  ASSERT_TRUE(job.FrontEnd().WaitFinishedOpening());
  job.FrontEnd().Abandon();  // no END will ever come

  EXPECT_EQ(server.Join(), 1);
  EXPECT_EQ(sandbox_.Calls(),
            (std::vector<std::string>{"DrvSplStartDoc handle 0 0x00000001",
                                      "DrvSplSetDevmode " + job.File("S") + " 17",
                                      "DrvSplStartPage " + job.File("P1"), "DrvSplEndPage",
                                      "DrvSplClose"}));
}

// The worker holds the channel by its own handle: a front end that maps it again by name finds
// the same block, its record path and the list included.
TEST_F(ReplayServerTest, FrontEndThatMapsItsChannelAgainFinishesItsJob) {
  SpooledJob job(sandbox_, "J1", FileOutput(Output()));
  TestJob& frontEnd = job.FrontEnd();
  frontEnd.Deliver({job.Piece("S", "SD")});
  EarlyAnnouncement announcement({"J1"});
  ServerThread server;
  ASSERT_TRUE(frontEnd.WaitFinishedOpening());
  frontEnd.MapChannelAgain();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(frontEnd.Channel().data())),
            job.RecordPath());

  frontEnd.Deliver({job.Piece("P1", "EP"), job.Piece("P2", "EP"), "END"});
  ASSERT_TRUE(frontEnd.WaitLetGo());
  EXPECT_EQ(server.Join(), 1);
  EXPECT_EQ(sandbox_.Calls().size(), 8u);
  EXPECT_EQ(sandbox_.Calls()[6], "DrvSplEndDoc");
}

// The release's order, which front ends and the reaper rely on: "ERROR" before the despooler
// is closed, the released mark after everything else. The worker runs alone here, its
// DrvSplClose held, so that the record can be looked at in the middle of the release.
TEST_F(ReplayServerTest, ReleaseLetsTheFrontEndGoFirstAndMarksTheRecordLast) {
  sandbox_.HoldCall("DrvSplClose");
  SpooledJob job(sandbox_, "J1", FileOutput(Output()));
  // An abort: the despool job is closed by the release.
  job.FrontEnd().Deliver({job.Piece("S", "SD"), job.Piece("P1", "EP"), job.Piece("A", "AD")});
  WorkerContext context;
  context.startupGate = plat::CreateEvent(nullptr, true, true);
  context.spoolMutex = plat::CreateMutex(nullptr, false);
  ReplayJob record;
  record.context = &context;
  record.jobId = "J1";
  std::thread worker([&record] { RunReplayWorker(&record); });

  ASSERT_TRUE(sandbox_.WaitForHeldCall());
  EXPECT_TRUE(job.FrontEnd().LetGo());
  EXPECT_FALSE(CarriesReleasedMark(record.flags.load()));
  sandbox_.ReleaseHeldCall();
  worker.join();
  EXPECT_EQ(record.flags.load(), kJobReleasedMark);
  EXPECT_EQ(sandbox_.Calls().back(), "DrvSplClose");
  for (plat::Handle handle : {context.startupGate, context.spoolMutex}) {
    plat::CloseHandle(handle);
  }
}

TEST_F(ReplayServerTest, RecordPathWithoutFolderIsNotTaken) {
  TestJob frontEnd("J1", "JOB.REC");
  frontEnd.Deliver({"SSD", "END"});
  EarlyAnnouncement announcement({"J1"});
  ServerThread server;
  ASSERT_TRUE(frontEnd.WaitLetGo());
  EXPECT_EQ(server.Join(), 1);
  EXPECT_TRUE(sandbox_.Calls().empty());
}

}  // namespace
}  // namespace kvt::replay::test
