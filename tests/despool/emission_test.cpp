// Page emission over hand-built sheets: what the job-control module is handed (settings, pages,
// blank pages, the disposable flag, the linked-file values), which pieces are deleted, and the
// failures of damaged records and missing or short pieces.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "despool/emission.h"
#include "platform/fault_injection.h"
#include "replay_fixture.h"

namespace kvt::test {
namespace {

class EmissionTest : public ReplayFixture {
 protected:
  void SetUp() override {
    ReplayFixture::SetUp();
    Bind();
    OpenChannel();
  }

  // Takes the records as the worker's complete records, the cursor on their first byte.
  void UseRecords(const IndexBytes& index) {
    // The records are copied into the fixture so that state_.records keeps pointing at live bytes.
    // Each call to UseRecords repoints it.
    records_ = index.bytes();
    state_.records = records_.data();
    state_.cursor = 0;
    // lastComplete is the index of the last byte, so every given byte counts as a complete record.
    state_.lastComplete = records_.size() - 1;
  }

  // Emits the sheet at the cursor and steps past its 255.
  EmitResult EmitNext(std::uint32_t remainingCopies = 1) {
    const EmitResult result = EmitSheet(*job_, state_, true, remainingCopies);
    // EmitSheet leaves the cursor on the sheet's 255, so one step puts it on the next sheet's
    // first record. A result other than Emitted leaves the cursor where EmitSheet put it.
    if (result == EmitResult::Emitted) ++state_.cursor;
    return result;
  }

  EmissionState state_;
  Bytes records_;
};

// ---- The pages of one sheet --------------------------------------------------------------

struct SheetCase {
  const char* name;
  IndexBytes sheet;
  // Every page piece names S1.TMP, so each sheet needs a single settings opening.
  std::vector<std::string> pages;  // the named pieces, all rendered with S1.TMP
  std::vector<std::string> calls;  // what follows the settings' opening
};
// Shown by its name in test listings, not as a dump of its bytes.
void PrintTo(const SheetCase& tested, std::ostream* out) { *out << tested.name; }

class SheetTest : public EmissionTest, public ::testing::WithParamInterface<SheetCase> {};

TEST_P(SheetTest, HandsEveryPageWithTheSettingsOfTheSheetAndDeletesThePieces) {
  const SheetCase& sheet = GetParam();
  WriteSettingsPiece("S1.TMP", {.marker = 7});
  for (const std::string& page : sheet.pages) WritePagePiece(page, "S1.TMP");

  UseRecords(sheet.sheet);
  ASSERT_EQ(EmitSheet(*job_, state_, true, 1), EmitResult::Emitted);
  // After emission the cursor rests on the terminating 255 and has not moved past it.
  EXPECT_EQ(state_.cursor, records_.size() - 1);  // on the sheet's 255
  EXPECT_EQ(job_->sheetsEmitted, 1u);

  // One copy, and the marker the piece was written with, appear in the settings opening.
  std::vector<std::string> expected{"open copies=1 word700=0 marker=7"};
  std::string output;
  for (const std::string& call : sheet.calls) {
    // With one copy and no job flags set, each page is handed as disposable and without a link
    // flag.
    expected.push_back("page " + call + " disposable=1 link=0");
    output += "page " + call + "\n";
  }
  EXPECT_EQ(CallsWithoutHandles(), expected);
  for (const std::string& page : sheet.pages) EXPECT_FALSE(SpoolHas(page)) << page;
  EXPECT_FALSE(SpoolHas("S1.TMP"));
  // The module's output is read only after the channel is closed.
  CloseChannel();
  EXPECT_EQ(Output(), output);
}

INSTANTIATE_TEST_SUITE_P(
    Sheets, SheetTest,
    ::testing::Values(
        SheetCase{"OnePage", IndexBytes().Page("P1").EndSheet(), {"P1"}, {"P1"}},
        SheetCase{"TwoPages", IndexBytes().Page("P1").Page("P2").EndSheet(), {"P1", "P2"},
                  {"P1", "P2"}},
        SheetCase{"FourPagesLastBlank",
                  IndexBytes().Page("P1").Page("P2").Page("P3").Blank().EndSheet(),
                  {"P1", "P2", "P3"}, {"P1", "P2", "P3", "-"}},
        // [P1][blank] arranged: P1's settings are opened before the blank page's call.
        SheetCase{"ArrangedBlankFirst", IndexBytes().Blank().Page("P1").EndSheet(), {"P1"},
                  {"-", "P1"}},
        SheetCase{"ArrangedThreeBlanksFirst",
                  IndexBytes().Blank().Blank().Blank().Page("P1").EndSheet(), {"P1"},
                  {"-", "-", "-", "P1"}},
        SheetCase{"ArrangedBlanksAroundTwoPages",
                  IndexBytes().Blank().Page("P2").Page("P1").Blank().EndSheet(), {"P1", "P2"},
                  {"-", "P2", "P1", "-"}},
        // The blank page finds no named page after it: nothing is opened for it.
        SheetCase{"OnlyPageAfterTheFirstIsBlank", IndexBytes().Page("P1").Blank().EndSheet(),
                  {"P1"}, {"P1", "-"}}),
    CaseName());

// ---- Settings changes between sheets -----------------------------------------------------

struct SettingsCase {
  const char* name;
  std::uint32_t flags;
  std::string copiesAndWord;  // as the module logs them for a piece with copies 3, word 0x1FF
};
// Shown by its name in test listings, not as a dump of its bytes.
void PrintTo(const SettingsCase& tested, std::ostream* out) { *out << tested.name; }

class SettingsReloadTest : public EmissionTest,
                           public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsReloadTest, ClosesAndOpensWhenTheHeaderNamesOtherSettings) {
  job_->SetFlags(GetParam().flags);
  WriteSettingsPiece("S1.TMP", {.marker = 1, .copies = 3, .word700 = 0x1FF});
  WriteSettingsPiece("S2.TMP", {.marker = 2, .copies = 3, .word700 = 0x1FF});
  WritePagePiece("P1", "S1.TMP");
  WritePagePiece("P2", "S1.TMP");
  WritePagePiece("P3", "S2.TMP");

  // Three sheets of one page each. P1 and P2 name S1.TMP and P3 names S2.TMP.
  UseRecords(IndexBytes().Page("P1").EndSheet().Page("P2").EndSheet().Page("P3").EndSheet());
  // The sheets go one after another, and EmitNext moves the cursor past each one.
  for (int sheet = 0; sheet < 3; ++sheet) ASSERT_EQ(EmitNext(), EmitResult::Emitted);

  const std::string& fields = GetParam().copiesAndWord;
  // The module's settings are closed and reopened only where a sheet's header names another piece.
  // P2 shares S1.TMP with P1, so nothing is reopened before it, while P3 brings a close and an
  // open of S2.TMP.
  EXPECT_EQ(CallsWithoutHandles(),
            (std::vector<std::string>{"open " + fields + " marker=1", "page P1 disposable=1 link=0",
                                      "page P2 disposable=1 link=0", "close",
                                      "open " + fields + " marker=2",
                                      "page P3 disposable=1 link=0"}));
  EXPECT_EQ(job_->sheetsEmitted, 3u);
  EXPECT_FALSE(SpoolHas("S1.TMP"));
  EXPECT_FALSE(SpoolHas("S2.TMP"));
}

INSTANTIATE_TEST_SUITE_P(
    Flags, SettingsReloadTest,
    ::testing::Values(
        SettingsCase{"Plain", 0, "copies=3 word700=511"},
        SettingsCase{"CollateMakesOneCopyAtATime", JobFlag::Collate, "copies=1 word700=511"},
        SettingsCase{"FormOutputPrintsOnce", JobFlag::FormOutput, "copies=1 word700=511"},
        SettingsCase{"DoubleSheetReversedClearsBit8",
                     JobFlag::DoubleSheet | JobFlag::ReverseOrder, "copies=3 word700=255"},
        SettingsCase{"DoubleSheetAloneKeepsBit8", JobFlag::DoubleSheet, "copies=3 word700=511"}),
    CaseName());

// ---- Copies and deletion -----------------------------------------------------------------

struct DisposalCase {
  const char* name;
  std::uint32_t copies;
  std::uint32_t flags;
  std::uint32_t remainingCopies;
  int disposable;
  bool piecesDeleted;
};
// Shown by its name in test listings, not as a dump of its bytes.
void PrintTo(const DisposalCase& tested, std::ostream* out) { *out << tested.name; }

class DisposalTest : public EmissionTest, public ::testing::WithParamInterface<DisposalCase> {};

TEST_P(DisposalTest, DeletesThePiecesAfterTheLastEmissionOnly) {
  const DisposalCase& disposal = GetParam();
  job_->copies = disposal.copies;
  job_->SetFlags(disposal.flags);
  WriteSettingsPiece("S1.TMP");
  WritePagePiece("P1", "S1.TMP");
  WritePagePiece("P2", "S1.TMP");

  UseRecords(IndexBytes().Page("P1").Page("P2").EndSheet());
  // In the collated cases, a remaining count of 1 is an earlier pass and 0 is the last one.
  ASSERT_EQ(EmitSheet(*job_, state_, true, disposal.remainingCopies), EmitResult::Emitted);
  const std::string flag = " disposable=" + std::to_string(disposal.disposable) + " link=0";
  const auto calls = CallsWithoutHandles();
  // The calls are the settings opening followed by the two pages.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], "page P1" + flag);
  EXPECT_EQ(calls[2], "page P2" + flag);
  for (const char* piece : {"P1", "P2", "S1.TMP"}) {
    // The pieces are gone exactly when the case expects deletion, and present otherwise.
    EXPECT_EQ(SpoolHas(piece), !disposal.piecesDeleted) << piece;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Copies, DisposalTest,
    ::testing::Values(DisposalCase{"OneCopy", 1, 0, 1, 1, true},
                      DisposalCase{"CollatedFirstEmission", 3, JobFlag::Collate, 1, 0, false},
                      DisposalCase{"CollatedMiddlePass", 3, JobFlag::Collate, 1, 0, false},
                      DisposalCase{"CollatedLastPass", 3, JobFlag::Collate, 0, 1, true},
                      DisposalCase{"KeepFiles", 1, JobFlag::KeepFiles, 1, 0, false},
                      DisposalCase{"KeepFilesLastPass", 3, JobFlag::Collate | JobFlag::KeepFiles,
                                   0, 0, false}),
    CaseName());

// ---- Linked-file values ------------------------------------------------------------------

struct LinkCase {
  const char* name;
  bool firstPageOnly;
  std::uint32_t headerFlag;
  std::uint32_t jobFlag;
  std::uint32_t expectedFlag;
  bool blockReplaced;
};
// Shown by its name in test listings, not as a dump of its bytes.
void PrintTo(const LinkCase& tested, std::ostream* out) { *out << tested.name; }

class LinkTest : public EmissionTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkTest, GivesThePieceTheJobLevelLinkedFileValues) {
  const LinkCase& link = GetParam();
  // KeepFiles keeps P1 after emission so its header can be read back.
  job_->SetFlags(JobFlag::KeepFiles);
  if (link.firstPageOnly) job_->SetFlags(JobFlag::LinkFirstPageOnly);
  job_->jobLinkFlag = link.jobFlag;
  // Filling the job's block with 0xAB makes it visible in the header wherever it was copied over.
  std::memset(job_->jobLinkBlock, 0xAB, sizeof job_->jobLinkBlock);
  WriteSettingsPiece("S1.TMP");
  WritePagePiece("P1", "S1.TMP", link.headerFlag);

  UseRecords(IndexBytes().Page("P1").EndSheet());
  ASSERT_EQ(EmitSheet(*job_, state_, true, 1), EmitResult::Emitted);
  EXPECT_EQ(CallsWithoutHandles().back(),
            "page P1 disposable=0 link=" + std::to_string(link.expectedFlag));

  const auto piece = ReadHostFile(SpoolPath("P1"));
  ASSERT_TRUE(piece.has_value());
  const auto* header = reinterpret_cast<const unsigned char*>(piece->data());
  EXPECT_EQ(LoadLe32(header + header::kLinkFlag), link.expectedFlag);
  // The test checks the block's first byte and the byte just before the settings name, and both
  // show 0xAB only when the block was copied. The next check confirms that the name itself was
  // left whole.
  EXPECT_EQ(header[header::kLinkBlock], link.blockReplaced ? 0xAB : 0);
  EXPECT_EQ(header[header::kSettingsName - 1], link.blockReplaced ? 0xAB : 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(header + header::kSettingsName)), "S1.TMP");
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkTest,
    ::testing::Values(LinkCase{"EveryPage", false, 0, 1, 1, true},
                      LinkCase{"FirstPageOnlyKeepsAPageWithout", true, 0, 1, 0, false},
                      LinkCase{"FirstPageAfterAFailedCopy", true, 1, 0, 0, true},
                      LinkCase{"FirstPage", true, 1, 1, 1, true}),
    CaseName());

TEST_F(EmissionTest, APieceThatCannotBeMappedIsEmittedWithoutLoading) {
  // The job has a link flag, yet the page is handed with link=0, because the header that would
  // take it is never loaded.
  job_->jobLinkFlag = 1;
  WriteSettingsPiece("S1.TMP", {.marker = 7});
  WritePagePiece("P1", "S1.TMP");

  UseRecords(IndexBytes().Page("P1").EndSheet());
  // Only the next map call fails, which is the page piece's.
  plat::testing::FailNextCall(plat::testing::Call::Map, plat::Error::NoMemory);
  ASSERT_EQ(EmitSheet(*job_, state_, true, 1), EmitResult::Emitted);
  plat::testing::ClearFaults();
  // No header was loaded, so no settings piece was named: the module gets the empty body.
  EXPECT_EQ(CallsWithoutHandles(),
            (std::vector<std::string>{"open copies=0 word700=0 marker=0",
                                      "page P1 disposable=1 link=0"}));
}

// After an earlier sheet the header held names that sheet's settings: a later sheet whose
// piece cannot be mapped cannot tell its own, so it fails rather than print with those.
TEST_F(EmissionTest, APieceThatCannotBeMappedAfterAnEarlierSheetFails) {
  WriteSettingsPiece("S1.TMP", {.marker = 1});
  WriteSettingsPiece("S2.TMP", {.marker = 2});
  WritePagePiece("P1", "S1.TMP");
  WritePagePiece("P2", "S2.TMP");

  UseRecords(IndexBytes().Page("P1").EndSheet().Page("P2").EndSheet());
  // The first sheet loads P1's header, which names S1.TMP.
  ASSERT_EQ(EmitNext(), EmitResult::Emitted);
  plat::testing::FailNextCall(plat::testing::Call::Map, plat::Error::NoMemory);
  // The second sheet fails rather than reuse S1.TMP, and P2 is kept.
  EXPECT_EQ(EmitNext(), EmitResult::Failed);
  plat::testing::ClearFaults();
  EXPECT_TRUE(SpoolHas("P2"));
}

// ---- Failures ----------------------------------------------------------------------------

struct FailureCase {
  const char* name;
  IndexBytes records;
  std::function<void(ReplayFixture&)> damage;  // after P1, P2 (S1.TMP) and S1.TMP are written
  EmitResult result;
};
// Shown by its name in test listings, not as a dump of its bytes.
void PrintTo(const FailureCase& tested, std::ostream* out) { *out << tested.name; }

class EmissionFailureTest : public EmissionTest,
                            public ::testing::WithParamInterface<FailureCase> {};

TEST_P(EmissionFailureTest, StopsAtTheFirstFault) {
  const FailureCase& failure = GetParam();
  WriteSettingsPiece("S1.TMP");
  WritePagePiece("P1", "S1.TMP");
  WritePagePiece("P2", "S1.TMP");
  // The damage lands after every piece is written and before the records are used.
  if (failure.damage) failure.damage(*this);

  UseRecords(failure.records);
  EXPECT_EQ(EmitSheet(*job_, state_, true, 1), failure.result);
  // A failed sheet is not counted, and it deletes none of its pieces.
  EXPECT_EQ(job_->sheetsEmitted, 0u);
  EXPECT_TRUE(SpoolHas("P1"));  // a sheet that was not emitted keeps its pieces
}

void WriteHeaderName(ReplayFixture& fixture, const std::string& page, const Bytes& field) {
  // value() throws if the piece is missing, which stops the test.
  auto piece = ReadHostFile(fixture.SpoolPath(page)).value();
  // Overwrites the name field in place and leaves the rest of the piece as it was.
  std::memcpy(piece.data() + header::kSettingsName, field.data(), field.size());
  fixture.WriteSpoolFile(page, piece);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, EmissionFailureTest,
    ::testing::Values(
        FailureCase{"MissingPagePiece", IndexBytes().Page("P1").Page("P9").EndSheet(), nullptr,
                    EmitResult::Failed},
        FailureCase{"MissingSettingsPiece", IndexBytes().Page("P1").EndSheet(),
                    [](ReplayFixture& f) { f.RemoveSpoolFile("S1.TMP"); }, EmitResult::Failed},
        FailureCase{"SettingsPieceShorterThanItsBody", IndexBytes().Page("P1").EndSheet(),
                    [](ReplayFixture& f) { f.WriteSpoolFile("S1.TMP", std::string(1215, 'S')); },
                    EmitResult::Failed},
        FailureCase{"PagePieceShorterThanItsHeader", IndexBytes().Page("P1").EndSheet(),
                    [](ReplayFixture& f) { f.WriteSpoolFile("P1", std::string(371, 'P')); },
                    EmitResult::Failed},
        FailureCase{"SettingsNameWithoutTerminator", IndexBytes().Page("P1").EndSheet(),
                    [](ReplayFixture& f) {
                      // A name field filled to its full size with no NUL.
                      WriteHeaderName(f, "P1", Bytes(header::kSettingsNameSize, 'S'));
                    },
                    EmitResult::Failed},
        FailureCase{"SettingsNameLeavingTheSpoolFolder", IndexBytes().Page("P1").EndSheet(),
                    [](ReplayFixture& f) {
                      const std::string name = "..\\S1.TMP";
                      // A name that climbs out of the spool folder, followed by a NUL terminator.
                      WriteHeaderName(f, "P1", Bytes(name.begin(), name.end() + 1));
                    },
                    EmitResult::Failed},
        FailureCase{"PageNameLeavingTheSpoolFolder",
                    IndexBytes().Page("P1").Page("../P2").EndSheet(), nullptr, EmitResult::Failed},
        FailureCase{"RecordsEndBeforeTheSheet", IndexBytes().Page("P1").Page("P2"), nullptr,
                    EmitResult::Failed},
        FailureCase{"UnknownRecordInTheSheet", IndexBytes().Page("P1").Byte(3).EndSheet(),
                    nullptr, EmitResult::Failed},
        FailureCase{"CopiesRecordInTheSheet", IndexBytes().Page("P1").Copies(1), nullptr,
                    EmitResult::Failed},
        FailureCase{"EndDocumentInTheSheet", IndexBytes().Page("P1").EndDocument(), nullptr,
                    EmitResult::Failed},
        FailureCase{"SheetWithoutPages", IndexBytes().EndSheet(), nullptr, EmitResult::Failed},
        FailureCase{"BlankLooksAheadIntoDamage", IndexBytes().Blank().Byte(3).EndSheet(), nullptr,
                    EmitResult::Failed}),
    CaseName());

TEST_F(EmissionTest, AModuleThatRefusesAPageEndsTheSheet) {
  // The substitute module refuses the page named P2.
  ScopedEnvironment refuse("KVT_JC_REFUSE_LEAF", "P2");
  WriteSettingsPiece("S1.TMP");
  WritePagePiece("P1", "S1.TMP");
  WritePagePiece("P2", "S1.TMP");
  WritePagePiece("P3", "S1.TMP");

  UseRecords(IndexBytes().Page("P1").Page("P2").Page("P3").EndSheet());
  // Calls stop at P2, so P3 is never handed. The sheet is not counted and P1 keeps its piece.
  EXPECT_EQ(EmitSheet(*job_, state_, true, 1), EmitResult::Refused);
  const auto calls = CallsWithoutHandles();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2], "page P2 disposable=1 link=0");
  EXPECT_EQ(job_->sheetsEmitted, 0u);
  EXPECT_TRUE(SpoolHas("P1"));
}

TEST_F(EmissionTest, AStopRequestEndsTheSheetBeforeTheNextPage) {
  WriteSettingsPiece("S1.TMP");
  WritePagePiece("P1", "S1.TMP");
  // The stop is already set when emission begins, so nothing reaches the module, not even the
  // settings opening.
  job_->stopRequested.store(true);

  UseRecords(IndexBytes().Page("P1").EndSheet());
  EXPECT_EQ(EmitSheet(*job_, state_, true, 1), EmitResult::StopRequested);
  EXPECT_TRUE(Log().empty());
}

}  // namespace
}  // namespace kvt::test
