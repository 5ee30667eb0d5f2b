// Settings pieces and records: the spool folder from the first piece, replacements before and
// after pages, changes in mid-document with their segments, records in memory, the copies
// word and the change test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "despool/despool_job_fixture.h"
#include "despool/page_index.h"
#include "despool/page_index_records.h"
#include "despool/settings.h"
#include "despool/settings_body.h"

namespace kvt {
namespace {

using test::BodyOptions;

// Each test drives one job through the fixture's helpers; pieces live in D:\SPOOL, as settingsPath
// shows, and IndexText renders the page index with '|' closing a sheet and '-' for a blank slot.
class SettingsTest : public test::DespoolJobTest {
 protected:
  void SetUp() override {
    DespoolJobTest::SetUp();
    WithoutPrinting();
  }
  // Default options with only the compared word at offset 12 and the layout selector set, so two
  // bodies built with different markers differ in a compared field.
  BodyOptions Marked(std::uint32_t marker, std::uint16_t selector = 0) {
    BodyOptions options;
    options.marker = marker;
    options.layoutSelector = selector;
    return options;
  }
  // Reads the settings-name field of the page header image as a C string, so it stops at the first
  // NUL; an empty result means no name was written there.
  std::string HeaderSettingsName() const {
    return reinterpret_cast<const char*>(job_->pageHeaderImage + header::kSettingsName);
  }
};

TEST_F(SettingsTest, FirstPieceNamesTheSpoolFolder) {
  // The first piece fixes the spool folder as the piece's own folder and takes the INI path from
  // its body.
  ASSERT_TRUE(GiveSettings("S1", {}, 17));
  EXPECT_STREQ(job_->spoolFolder, "D:\\SPOOL");
  EXPECT_STREQ(job_->settingsPath, "D:\\SPOOL\\S1");
  EXPECT_STREQ(job_->iniPath, "D:\\DRV\\PRN.INI");
  EXPECT_EQ(HeaderSettingsName(), "S1");
  // Before any page, the document's settings and the settings in force are the same bytes.
  EXPECT_EQ(std::memcmp(job_->documentSettings, job_->currentSettings, kSettingsBodySize), 0);
  // The piece is signed in place.
  EXPECT_EQ(test::ReadHostFile(HostPath("S1"))->substr(0, 16), "ORVELPrintDriver");

  // A piece in another folder: 16 filler bytes where the signature goes, then an all-zero body.
  Write("OTHER/S2", std::string(16, 'x') + std::string(kSettingsBodySize, '\0'));
  ASSERT_TRUE(SetDevmode(*job_, "D:\\OTHER\\S2", 18));
  // Only the first piece sets the spool folder; a later piece elsewhere leaves it.
  EXPECT_STREQ(job_->spoolFolder, "D:\\SPOOL");
}

TEST_F(SettingsTest, ReplacementBeforeAnyPageTakesOverInFull) {
  ASSERT_TRUE(GiveSettings("S1", {}, 17));
  BodyOptions replacement;
  replacement.collate = true;
  replacement.copies = 3;
  replacement.reverse = true;
  replacement.linkEnabled = true;
  replacement.linkFirstPageOnly = true;
  // Before any page a replacement takes over in full: the old piece is deleted, and copies and the
  // order and linked-file bits come from the new body.
  ASSERT_TRUE(GiveSettings("S2", replacement, 18));
  EXPECT_FALSE(Exists("S1"));
  EXPECT_STREQ(job_->settingsPath, "D:\\SPOOL\\S2");
  EXPECT_EQ(HeaderSettingsName(), "S2");
  EXPECT_EQ(job_->copies, 3u);
  for (std::uint32_t flag : {JobFlag::ReverseOrder, JobFlag::LinkEnabled,
                             JobFlag::LinkFirstPageOnly}) {
    EXPECT_TRUE(job_->HasFlag(flag)) << flag;
  }
  // No segment is pending, since no page used the old settings.
  EXPECT_FALSE(job_->HasFlag(JobFlag::SettingsPending));
}

TEST_F(SettingsTest, UnchangedReplacementIsDeletedAndTheOldSettingsStay) {
  ASSERT_TRUE(GiveSettings("S1", Marked(1), 17));
  ASSERT_TRUE(GivePages({"P1"}));
  BodyOptions same = Marked(1);
  same.copies = 5;  // not a compared field
  same.reverse = true;
  ASSERT_TRUE(GiveSettings("S2", same, 18));
  // With every compared field equal, the new piece is deleted and the first stays in force, its
  // copies word of 1 and clear reverse bit included.
  EXPECT_FALSE(Exists("S2"));
  EXPECT_TRUE(Exists("S1"));
  EXPECT_STREQ(job_->settingsPath, "D:\\SPOOL\\S1");
  EXPECT_EQ(static_cast<std::int16_t>(body::U16(job_->currentSettings, body::kCopies)), 1);
  EXPECT_FALSE(job_->HasFlag(JobFlag::ReverseOrder));
  // No sheet was completed: the index is as the single page left it.
  EXPECT_EQ(IndexText(), "P1 |");
}

TEST_F(SettingsTest, ChangeInMidDocumentBeginsASegment) {
  struct Case {
    const char* label;
    std::uint16_t selector;
    std::vector<std::string> pages;
    const char* index;  // after the change
    std::uint32_t sheetsBefore;
  };
  // The open sheet is padded to its layout: at two per sheet P3 sits alone on a second sheet, so
  // one blank closes it and two sheets precede the new segment; a full sheet needs no blank; four
  // per sheet adds three; the arranged two-up layout puts its blank before P1.
  const Case cases[] = {
      {"two per sheet, three pages", 1, {"P1", "P2", "P3"}, "P1 P2 | P3 - |", 2},
      {"two per sheet, whole sheet", 1, {"P1", "P2"}, "P1 P2 |", 1},
      {"four per sheet, one page", 3, {"P1"}, "P1 - - - |", 1},
      {"arranged two, one page", 2, {"P1"}, "- P1 |", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // TearDown then SetUp gives each case a fresh job.
    TearDown();
    SetUp();
    ASSERT_TRUE(GiveSettings("S1", Marked(1, c.selector), 17));
    for (const std::string& page : c.pages) ASSERT_TRUE(GivePages({page}));
    ASSERT_TRUE(GiveSettings("S2", Marked(2), 18));
    EXPECT_EQ(IndexText(), c.index);
    EXPECT_EQ(job_->sheetsBefore, c.sheetsBefore);
    // The new segment starts empty: its page and blank counts are reset.
    EXPECT_EQ(job_->pagesInSegment, 0u);
    EXPECT_EQ(job_->blankPagesAdded, 0u);
    EXPECT_TRUE(job_->HasFlag(JobFlag::SettingsPending));
    EXPECT_STREQ(job_->settingsPath, "D:\\SPOOL\\S2");
    EXPECT_TRUE(Exists("S1"));  // its pages still need it

    // The next page starts the new segment under the new settings.
    ASSERT_TRUE(GivePages({"P9"}));
    // The first page of the segment clears the pending flag, and its header names S2 with the NUL
    // after it.
    EXPECT_FALSE(job_->HasFlag(JobFlag::SettingsPending));
    EXPECT_EQ(IndexText(), std::string(c.index) + " P9 |");
    EXPECT_EQ(PageHeader("P9").substr(header::kSettingsName, 3), std::string("S2\0", 3));
  }
}

// Once pages print, first settings change the job like a replacement: the copies, collation,
// order and linked-file bits the replay worker reads stay, and the open sheet is completed.
TEST_F(SettingsTest, FirstSettingsAfterPagesOnlyReplace) {
  // The piece and the record in memory must leave the job in the same state.
  for (bool inMemory : {false, true}) {
    SCOPED_TRACE(inMemory ? "record in memory" : "piece");
    TearDown();
    SetUp();
    BodyOptions first = Marked(1, 1);
    first.reverse = true;
    ASSERT_TRUE(GiveSettings("S1", first, 17));
    ASSERT_TRUE(GivePages({"P1"}));
    BodyOptions again = Marked(2);
    again.collate = true;
    again.copies = 3;
    again.linkEnabled = true;
    if (inMemory) {
      const std::vector<unsigned char> record = test::MakeRecord(17, again, 0);
      std::uint32_t taken = 0;
      // 1204 is the whole length of a record built with no trailer.
      ASSERT_TRUE(WriteSettingsRecord(*job_, record.data(), 1204, &taken));
    } else {
      ASSERT_TRUE(GiveSettings("S2", again, 17));
    }
    // Selector 1 from S1 puts two pages on a sheet, so P1's sheet gets one blank; S1's reverse bit
    // is why the reverse index is the one read.
    EXPECT_EQ(ReverseIndexText(), "P1 - |");
    // Copies, collation and the link bit stay as S1 set them, though the new body asks for 3
    // copies, collation and linking.
    EXPECT_EQ(job_->copies, 1u);
    EXPECT_TRUE(job_->HasFlag(JobFlag::ReverseOrder));
    EXPECT_FALSE(job_->HasFlag(JobFlag::Collate));
    EXPECT_FALSE(job_->HasFlag(JobFlag::LinkEnabled));
    EXPECT_TRUE(job_->HasFlag(JobFlag::SettingsPending));
    // The document's settings keep marker 1 while the settings in force take marker 2.
    EXPECT_EQ(body::U32(job_->documentSettings, body::kCompared12), 1u);
    EXPECT_EQ(body::U32(job_->currentSettings, body::kCompared12), 2u);
    EXPECT_TRUE(Exists("S1"));  // P1 still needs it
  }
}

// The replay worker reads the INI path for its notices and hooks without a lock: a change in
// mid-document keeps the path the printing began with.
TEST_F(SettingsTest, IniPathStaysOncePagesPrint) {
  BodyOptions other = Marked(2);
  other.iniPath = "D:\\DRV\\OTHER.INI";
  ASSERT_TRUE(GiveSettings("S1", Marked(1), 17));
  ASSERT_TRUE(GiveSettings("S2", other, 18));
  // Before any page, the replacement's INI path is taken.
  EXPECT_STREQ(job_->iniPath, "D:\\DRV\\OTHER.INI");
  ASSERT_TRUE(GivePages({"P1"}));
  ASSERT_TRUE(GiveSettings("S3", Marked(3), 18));
  // After P1, S3 carries the default INI path, yet the path stays; only the settings in force move
  // to marker 3.
  EXPECT_STREQ(job_->iniPath, "D:\\DRV\\OTHER.INI");
  EXPECT_EQ(body::U32(job_->currentSettings, body::kCompared12), 3u);
}

TEST_F(SettingsTest, SecondChangeDeletesThePieceNoPageUsed) {
  ASSERT_TRUE(GiveSettings("S1", Marked(1, 1), 17));
  ASSERT_TRUE(GivePages({"P1"}));
  ASSERT_TRUE(GiveSettings("S2", Marked(2), 18));
  ASSERT_TRUE(GiveSettings("S3", Marked(3), 18));
  // No page used S2, so S3 deletes it, while S1 stays for P1.
  EXPECT_FALSE(Exists("S2"));
  EXPECT_TRUE(Exists("S1"));
  EXPECT_STREQ(job_->settingsPath, "D:\\SPOOL\\S3");
  EXPECT_EQ(IndexText(), "P1 - |");  // the sheet is completed once
  // One sheet before the segment, not two: the second change finds the sheet already closed.
  EXPECT_EQ(job_->sheetsBefore, 1u);
}

TEST_F(SettingsTest, PieceGivenWhileAPageIsOpenIsIgnored) {
  ASSERT_TRUE(GiveSettings("S1", Marked(1), 17));
  WritePage("P1");
  // P1 is opened and not yet ended when S2 arrives.
  ASSERT_TRUE(StartPage(*job_, SpoolPath("P1").c_str()));
  WriteSettings("S2", Marked(2));
  const auto before = test::ReadHostFile(HostPath("S2"));
  // The call still reports success, yet the piece is left unsigned and S1 stays in force.
  EXPECT_TRUE(SetDevmode(*job_, SpoolPath("S2").c_str(), 18));
  EXPECT_EQ(test::ReadHostFile(HostPath("S2")), before);  // not even signed
  EXPECT_STREQ(job_->settingsPath, "D:\\SPOOL\\S1");
  EXPECT_EQ(body::U32(job_->currentSettings, body::kCompared12), 1u);
  // Ending the page still works after the ignored piece.
  EXPECT_TRUE(EndPage(*job_));
}

TEST_F(SettingsTest, PiecesThatCannotBeUsedAreRefused) {
  ASSERT_TRUE(GiveSettings("S1", Marked(1), 17));
  const std::string longName(40, 'L');  // one more than the page header's name field holds
  struct Case {
    std::string name;
    std::string content;
  };
  // EMPTY holds only 16 bytes, no body at all; MISSING has empty content, so no file is written
  // for it.
  const Case cases[] = {
      {"EMPTY", std::string(16, 'x')},
      {"SHORT", std::string(16 + 700, 'x')},  // shorter than its body
      {longName, std::string(16 + kSettingsBodySize, '\0')},
      // Names the readers of a page header refuse, as the page path refuses them.
      {"S..1", std::string(16 + kSettingsBodySize, '\0')},
      {"A:B", std::string(16 + kSettingsBodySize, '\0')},
      {"A\x01" "B", std::string(16 + kSettingsBodySize, '\0')},
      {"MISSING", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.content.empty()) Write("SPOOL/" + c.name, c.content);
    // Each refusal returns false and leaves S1 with marker 1 in force.
    EXPECT_FALSE(SetDevmode(*job_, SpoolPath(c.name).c_str(), 17));
    EXPECT_STREQ(job_->settingsPath, "D:\\SPOOL\\S1");
    EXPECT_EQ(body::U32(job_->currentSettings, body::kCompared12), 1u);
  }
}

TEST_F(SettingsTest, StoppedJobLeavesPiecesUntouched) {
  // A stopped job and one whose input is closed both accept the call, but leave the piece unsigned
  // and name no settings.
  for (std::uint32_t flag : {JobFlag::Stopped, JobFlag::InputClosed}) {
    TearDown();
    SetUp();
    job_->SetFlags(flag);
    WriteSettings("S1", Marked(1));
    const auto before = test::ReadHostFile(HostPath("S1"));
    EXPECT_TRUE(SetDevmode(*job_, SpoolPath("S1").c_str(), 17));
    EXPECT_EQ(test::ReadHostFile(HostPath("S1")), before);
    EXPECT_EQ(job_->settingsPath[0], '\0');
  }
}

TEST_F(SettingsTest, OnlyTheLowByteOfTheTypeCounts) {
  WriteSettings("S1", Marked(1));
  ASSERT_TRUE(SetDevmode(*job_, SpoolPath("S1").c_str(), 0x3311));  // 17
  EXPECT_STREQ(job_->settingsPath, "D:\\SPOOL\\S1");
  WriteSettings("S2", Marked(2));
  // A type outside the settings types is accepted as a call, yet the piece neither takes over nor
  // is deleted.
  ASSERT_TRUE(SetDevmode(*job_, SpoolPath("S2").c_str(), 0x40));  // no settings type
  EXPECT_STREQ(job_->settingsPath, "D:\\SPOOL\\S1");
  EXPECT_TRUE(Exists("S2"));
}

TEST_F(SettingsTest, CopiesWordIsBounded) {
  // The copies word is clamped to 1..999: -5 and 0 give 1, while 1000 and 32767 give 999.
  const std::pair<std::int16_t, std::uint32_t> cases[] = {
      {-5, 1}, {0, 1}, {1, 1}, {7, 7}, {999, 999}, {1000, 999}, {32767, 999}};
  for (const auto& [word, copies] : cases) {
    BodyOptions options;
    options.collate = true;  // copies the despooler makes itself
    options.copies = word;
    // Each round rewrites S1 and gives it to the same job as a first piece.
    WriteSettings("S1", options);
    ASSERT_TRUE(SetDevmode(*job_, SpoolPath("S1").c_str(), 17));
    EXPECT_EQ(job_->copies, copies) << word;
  }
}

TEST_F(SettingsTest, RecordsInMemory) {
  struct Case {
    const char* label;
    std::uint8_t type;
    std::uint16_t trailer;
    int cut;  // bytes missing from the record
    bool accepted;
    std::uint32_t taken;
  };
  // A bare record takes 1204 bytes; a 5-byte trailer pads to 8, giving 1212. Cutting 4 leaves
  // 1208, short of 1212, and cutting 1 leaves the body short; refused records take nothing.
  const Case cases[] = {
      {"first settings", 17, 0, 0, true, 1204},
      {"replacement with a 5-byte trailer", 18, 5, 0, true, 1212},
      {"trailer cut short", 18, 5, 4, false, 0},
      {"body cut short", 17, 0, 1, false, 0},
      {"another type", 3, 0, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<unsigned char> record = test::MakeRecord(c.type, Marked(1), c.trailer);
    // The cut bytes come off the end of the record.
    record.resize(record.size() - c.cut);
    std::uint32_t taken = 0;
    EXPECT_EQ(WriteSettingsRecord(*job_, record.data(), static_cast<std::uint32_t>(record.size()),
                                  &taken),
              c.accepted);
    // taken stays 0 whenever the record is refused.
    EXPECT_EQ(taken, c.taken);
  }
}

TEST_F(SettingsTest, RecordInMemoryReplacesThePieceButNamesNone) {
  ASSERT_TRUE(GiveSettings("S1", Marked(1), 17));
  const std::vector<unsigned char> record = test::MakeRecord(18, Marked(2, 1), 0);
  std::uint32_t taken = 0;
  ASSERT_TRUE(WriteSettingsRecord(*job_, record.data(), 1204, &taken));
  // A record before any page replaces S1 like a piece, deleting it, but leaves no settings path
  // and an empty header name.
  EXPECT_FALSE(Exists("S1"));
  EXPECT_EQ(job_->settingsPath[0], '\0');
  EXPECT_EQ(HeaderSettingsName(), "");
  EXPECT_EQ(body::U32(job_->currentSettings, body::kCompared12), 2u);

  // After pages a changed record begins a segment like a piece does (two per sheet, as the
  // record in force asks).
  ASSERT_TRUE(GivePages({"P1"}));
  const std::vector<unsigned char> change = test::MakeRecord(18, Marked(3), 0);
  ASSERT_TRUE(WriteSettingsRecord(*job_, change.data(), 1204, &taken));
  // P1 alone on its sheet gets one blank, and the new segment waits for its first page.
  EXPECT_EQ(IndexText(), "P1 - |");
  EXPECT_TRUE(job_->HasFlag(JobFlag::SettingsPending));
}

TEST_F(SettingsTest, ChangeTestComparesItsFieldsOnly) {
  // The default body is put in force; each case changes one byte of a copy of it.
  const std::vector<unsigned char> base = test::MakeBody({});
  std::memcpy(job_->currentSettings, base.data(), kSettingsBodySize);
  struct Case {
    const char* label;
    std::size_t offset;
    std::uint8_t value;
    bool changed;
  };
  // A byte anywhere in a compared word counts: 19 lies in the word at 16, 39 in the one at 38 and
  // 655 in the one at 654. Copies, the option bits and both layout values with their valid bits
  // clear leave the bodies equal.
  const Case cases[] = {
      {"word 12", 12, 1, true},   {"word 16", 19, 1, true},     {"word 36", 36, 1, true},
      {"word 38", 39, 1, true},   {"word 44", 44, 1, true},     {"word 652", 652, 1, true},
      {"word 654", 655, 1, true}, {"copies", 40, 9, false},     {"option bits", 659, 8, false},
      {"selector while not valid", 682, 2, false},
      {"alternative layout while not valid", 1124, 2, false},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> body = base;
    body[c.offset] = c.value;
    EXPECT_EQ(SettingsChanged(*job_, body.data()), c.changed) << c.label;
  }

  // The layout value: the selector when valid, else the alternative value when valid.
  std::vector<unsigned char> selector = base;
  // With its valid bit set, selector 2 differs from the default layout value.
  selector[body::kLayoutBits] = body::kLayoutSelectorValidBit;
  StoreLe16(selector.data() + body::kLayoutSelector, 2);
  EXPECT_TRUE(SettingsChanged(*job_, selector.data()));
  std::vector<unsigned char> alternative = base;
  alternative[body::kAltLayoutBits] = 1;
  StoreLe16(alternative.data() + body::kAltLayoutValue, 2);
  // The settings in force now hold a valid selector of 2 and the new body a valid alternative
  // value of 2; both layout values are 2, so nothing counts as changed.
  std::memcpy(job_->currentSettings, selector.data(), kSettingsBodySize);
  EXPECT_FALSE(SettingsChanged(*job_, alternative.data()));
}

}  // namespace
}  // namespace kvt
