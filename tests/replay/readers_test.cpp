// The bounded readers of outside input: the announcement area, the piece channel and its piece
// names, the job record and the settings piece fields.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "replay/announcement_area.h"
#include "replay/job_record.h"
#include "replay/piece_channel.h"
#include "replay/settings_piece.h"
#include "replay/shared_block.h"

namespace kvt::replay {
namespace {

using Bytes = std::vector<unsigned char>;

// Returns a zero-filled buffer the size of the shared block, so every byte a test does not write
// reads as a zero count, a zero reserved byte or a terminator.
Bytes Block() { return Bytes(kSharedBlockSize, 0); }

// Copies the characters only, with no terminator: the caller relies on the zeroed block (or a
// following write) to end the text, and must leave room for it.
void Put(Bytes& bytes, std::size_t offset, const std::string& text) {
  std::memcpy(bytes.data() + offset, text.data(), text.size());
}

// Writes NUL-terminated texts one after the other from `offset`; returns the offset after them.
std::size_t PutTexts(Bytes& bytes, std::size_t offset, const std::vector<std::string>& texts) {
  // Each text is followed by one NUL. For example, {"J1", "J22"} from offset 4 fills 4..6 and
  // 7..10 and returns 11, the offset where the next text would start.
  for (const std::string& text : texts) {
    Put(bytes, offset, text);
    bytes[offset + text.size()] = 0;
    offset += text.size() + 1;
  }
  return offset;
}

// The area as written here: the count byte at 0, reserved bytes up to 4, and NUL-terminated ids
// from 4. bytesTaken is the 4-byte header plus each id read with its terminator, so the first case
// gives 4 + 3 + 4 + 5 = 16. Count bytes 128 and 255 are read as negative counts, so only the
// header is taken.
TEST(AnnouncementArea, TakesIdsAndRefusesWhatCannotBeAJob) {
  struct Case {
    const char* what;
    std::uint8_t count;
    std::vector<std::string> written;
    std::vector<std::string> taken;
    std::size_t refused;
    std::size_t bytesTaken;
  };
  const std::string twelve = "ABCDEFGHIJKL";
  // A twelve-character id is refused but still counted in bytesTaken with its terminator (13
  // bytes), so the ids behind it are reached: 4 + 3 + 13 + 3 = 23.
  const std::vector<Case> cases = {
      {"three ids in area order", 3, {"J1", "J22", "J333"}, {"J1", "J22", "J333"}, 0, 4 + 3 + 4 + 5},
      {"count below the ids written", 1, {"J1", "J2"}, {"J1"}, 0, 4 + 3},
      {"count zero: header only", 0, {"J1"}, {}, 0, 4},
      {"count byte 128 is negative", 128, {"J1"}, {}, 0, 4},
      {"count byte 255 is negative", 255, {"J1"}, {}, 0, 4},
      {"eleven characters fit", 1, {"ABCDEFGHIJK"}, {"ABCDEFGHIJK"}, 0, 4 + 12},
      {"twelve are refused, the rest goes on", 3, {"J1", twelve, "J3"}, {"J1", "J3"}, 1,
       4 + 3 + 13 + 3},
  };
  // A fresh block for each case, so that no count or id carries over from the case before.
  for (const Case& c : cases) {
    Bytes area = Block();
    area[0] = c.count;
    PutTexts(area, 4, c.written);
    const AnnouncementBatch batch = ReadAnnouncements(area);
    EXPECT_EQ(batch.ids, c.taken) << c.what;
    EXPECT_EQ(batch.refusedIds, c.refused) << c.what;
    EXPECT_EQ(batch.bytesTaken, c.bytesTaken) << c.what;
  }
}

TEST(AnnouncementArea, IdWithoutTerminatorInsideTheBlockEndsTheBatch) {
  Bytes area = Block();
  area[0] = 3;
  // end is 7: the header and "J1" with its terminator. The count of 3 promises ids that are never
  // completed.
  const std::size_t end = PutTexts(area, 4, {"J1"});
  std::memset(area.data() + end, 'x', area.size() - end);  // runs to the last byte
  const AnnouncementBatch batch = ReadAnnouncements(area);
  EXPECT_EQ(batch.ids, std::vector<std::string>{"J1"});
  // The unterminated run is not taken, so bytesTaken stops at the last complete id.
  EXPECT_EQ(batch.bytesTaken, end);

  // A block that ends right after the count reads as no ids.
  EXPECT_TRUE(ReadAnnouncements(std::span<const unsigned char>(area.data(), 2)).ids.empty());
}

// ZeroTaken clears [0, bytesTaken): the header, with the reserved byte at 2, and "J1\0", 7 bytes
// in all. The count of 1 leaves "NOTTAKEN" at 7 untaken and untouched.
TEST(AnnouncementArea, ZeroesWhatWasTakenAndNothingBeyond) {
  Bytes area = Block();
  area[0] = 1;
  area[2] = 0x77;  // reserved
  const std::size_t end = PutTexts(area, 4, {"J1", "NOTTAKEN"});
  ZeroTaken(area, ReadAnnouncements(area).bytesTaken);
  for (std::size_t i = 0; i < 4 + 3; ++i) EXPECT_EQ(area[i], 0) << i;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(area.data() + 7)), "NOTTAKEN");
  // The terminator of "NOTTAKEN", at the end of the written texts, is still in place.
  EXPECT_EQ(area[end - 1], 0);
  ZeroTaken(area, kSharedBlockSize + 10);  // never past the end
}

// The channel as written here: the record path with its terminator from 0, the count byte right
// behind it, reserved bytes, then NUL-terminated piece names. With "/spool/JOB.REC" (14
// characters) the count sits at 15 and the names start at 19.
class PieceChannelTest : public ::testing::Test {
 protected:
  const std::string path_ = "/spool/JOB.REC";
  Bytes channel_ = Block();
  void SetUp() override { PutTexts(channel_, 0, {path_}); }
  // The path, its terminator and a 4-byte header.
  std::size_t NamesOffset() const { return path_.size() + 5; }
};

// "END" stops the walk and sets endSeen without being listed among the names, so the names behind
// it stay untaken. A count byte of 200 is read as negative and takes nothing. takenEnd only has to
// stay within the written names, since the count or END can stop the walk earlier.
TEST_F(PieceChannelTest, ReadsBatchesUpToEndAndTheCount) {
  struct Case {
    const char* what;
    std::uint8_t count;
    std::vector<std::string> written;
    std::vector<std::string> taken;
    bool endSeen;
  };
  const std::vector<Case> cases = {
      {"pieces", 2, {"AEP", "BEP"}, {"AEP", "BEP"}, false},
      {"count below the names", 1, {"AEP", "BEP"}, {"AEP"}, false},
      {"END stops the walk", 3, {"AEP", "END", "BEP"}, {"AEP"}, true},
      {"END alone", 1, {"END"}, {}, true},
      {"count zero", 0, {"AEP"}, {}, false},
      {"negative count", 200, {"AEP"}, {}, false},
  };
  for (const Case& c : cases) {
    // A copy of the fixture's channel, so that each case starts from the bare path.
    Bytes channel = channel_;
    channel[path_.size() + 1] = c.count;
    const std::size_t end = PutTexts(channel, NamesOffset(), c.written);
    const PieceBatch batch = ReadPieceBatch(channel, path_.size());
    EXPECT_EQ(batch.names, c.taken) << c.what;
    EXPECT_EQ(batch.endSeen, c.endSeen) << c.what;
    EXPECT_LE(batch.takenEnd, end) << c.what;
  }
}

// With a count of 1 only "AEP" is taken. ZeroPieceBatch clears from the path's terminator through
// "AEP\0", the reserved byte at path + 3 included, but leaves the path itself and "LATER".
TEST_F(PieceChannelTest, ZeroesTheTakenBatchOnly) {
  channel_[path_.size() + 1] = 1;
  channel_[path_.size() + 3] = 0x55;  // reserved
  PutTexts(channel_, NamesOffset(), {"AEP", "LATER"});
  const PieceBatch batch = ReadPieceBatch(channel_, path_.size());
  ZeroPieceBatch(channel_, path_.size(), batch.takenEnd);
  EXPECT_EQ(ReadRecordPath(channel_), path_);
  for (std::size_t i = path_.size() + 1; i < NamesOffset() + 4; ++i) EXPECT_EQ(channel_[i], 0) << i;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&channel_[NamesOffset() + 4])), "LATER");
}

// The count of 5 promises more names than are terminated within the block; the run of 'x' to the
// last byte is not taken, and takenEnd is the end of "AEP".
TEST_F(PieceChannelTest, NameWithoutTerminatorEndsTheBatchAtTheBlockEnd) {
  channel_[path_.size() + 1] = 5;
  const std::size_t end = PutTexts(channel_, NamesOffset(), {"AEP"});
  std::memset(channel_.data() + end, 'x', channel_.size() - end);
  const PieceBatch batch = ReadPieceBatch(channel_, path_.size());
  EXPECT_EQ(batch.names, std::vector<std::string>{"AEP"});
  EXPECT_EQ(batch.takenEnd, end);
  // A path so long that the batch would start past the block reads as no names.
  EXPECT_TRUE(ReadPieceBatch(channel_, kSharedBlockSize).names.empty());
}

// A path is read only when its terminator lies within the first 260 bytes: 259 characters are
// accepted, 260 without a terminator are refused. A zeroed block reads as an empty path, not as a
// refusal.
TEST_F(PieceChannelTest, RecordPathMustBeTerminatedWithin260Bytes) {
  EXPECT_EQ(ReadRecordPath(channel_), path_);
  Bytes empty = Block();
  EXPECT_EQ(ReadRecordPath(empty), "");
  Bytes longest = Block();
  Put(longest, 0, std::string(259, 'p'));
  EXPECT_TRUE(ReadRecordPath(longest));
  Bytes overlong = Block();
  Put(overlong, 0, std::string(260, 'p'));
  EXPECT_FALSE(ReadRecordPath(overlong));
}

// The folder keeps everything up to and including the last '\\' or '/', whichever comes later. A
// name without either gives an empty folder, and a drive colon does not count as a separator.
TEST(SpoolFolder, EndsAtTheLastSeparatorOfEitherKind) {
  EXPECT_EQ(SpoolFolderOf("D:\\SPOOL\\JOB.REC"), "D:\\SPOOL\\");
  EXPECT_EQ(SpoolFolderOf("/var/spool/kvt/JOB.REC"), "/var/spool/kvt/");
  EXPECT_EQ(SpoolFolderOf("D:\\SPOOL/sub\\JOB.REC"), "D:\\SPOOL/sub\\");
  EXPECT_EQ(SpoolFolderOf("JOB.REC"), "");
  EXPECT_EQ(SpoolFolderOf("D:JOB.REC"), "");
}

// The second argument is the room the mark may take. With the whole block the mark is written
// whole and recognised.
TEST(LetGoMark, IsWrittenWholeOrCutToItsRoom) {
  Bytes channel = Block();
  PutTexts(channel, 0, {"/a/b.rec"});
  WriteLetGoMark(channel, kSharedBlockSize);
  EXPECT_TRUE(HoldsLetGoMark(channel));

  Bytes shortPath = Block();
  PutTexts(shortPath, 0, {"/a"});
  shortPath[3] = 2;  // the count behind the path
  // A room of 3 covers "/a" and its terminator: only "ERR" is written, and the count byte behind
  // it at 3 stays 2.
  WriteLetGoMark(shortPath, 3);
  EXPECT_EQ(shortPath[3], 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(shortPath.data()), 3), "ERR");
}

// The last two characters are the tag, matched case by case (lower-case "ep" is Unknown); the rest
// is the base, and the path is the spool folder + base + ".TMP". An unknown tag still yields a
// path. An empty base, or a base holding a separator, "..", a colon, a tab or 0x7F, is refused
// with an empty path.
TEST(PieceNames, GiveTagAndFileOrAreRefused) {
  struct Case {
    const char* name;
    PieceTag tag;
    const char* path;  // "" when refused
  };
  const std::vector<Case> cases = {
      {"JOB0001EP", PieceTag::Page, "D:\\SPOOL\\JOB0001.TMP"},
      {"JOB0001SD", PieceTag::Settings, "D:\\SPOOL\\JOB0001.TMP"},
      {"JOB0001RD", PieceTag::Replacement, "D:\\SPOOL\\JOB0001.TMP"},
      {"JOB0001AD", PieceTag::Abort, "D:\\SPOOL\\JOB0001.TMP"},
      {"JOB0001XX", PieceTag::Unknown, "D:\\SPOOL\\JOB0001.TMP"},
      {"JOB0001ep", PieceTag::Unknown, "D:\\SPOOL\\JOB0001.TMP"},
      {"AEP", PieceTag::Page, "D:\\SPOOL\\A.TMP"},
      {"EP", PieceTag::Unknown, ""},
      {"P", PieceTag::Unknown, ""},
      {"", PieceTag::Unknown, ""},
      {"..\\xEP", PieceTag::Unknown, ""},
      {"../xEP", PieceTag::Unknown, ""},
      {"sub/xEP", PieceTag::Unknown, ""},
      {"..EP", PieceTag::Unknown, ""},
      {"a..bEP", PieceTag::Unknown, ""},
      {"C:xEP", PieceTag::Unknown, ""},
      {"a\tbEP", PieceTag::Unknown, ""},
      {"a\x7F" "bEP", PieceTag::Unknown, ""},
  };
  for (const Case& c : cases) {
    const PieceName piece = ParsePieceName(c.name, "D:\\SPOOL\\");
    EXPECT_EQ(piece.tag, c.tag) << c.name;
    EXPECT_EQ(piece.path, c.path) << c.name;
  }
  // A file path that would not fit 260 bytes is refused too.
  EXPECT_EQ(ParsePieceName(std::string(255, 'a') + "EP", "/s/").path.size(), 0u);
  // "/s/" (3) + 252 + ".TMP" (4) is 259 characters, which fits with its terminator; a
  // 255-character base gives 262 and is refused.
  EXPECT_EQ(ParsePieceName(std::string(252, 'a') + "EP", "/s/").path.size(), 259u);
}

// Builds a valid record: four 260-byte text fields at 0, 260, 520 and 780, then two 32-bit words
// at 1040 and 1044, in a buffer of kJobRecordSize bytes.
Bytes RecordBytes() {
  Bytes record(kJobRecordSize, 0);
  Put(record, 0, "Office Laser");
  Put(record, 260, "Letter");
  Put(record, 520, "LPT1:");
  Put(record, 780, "fourth");
  // Read low byte first, 00 00 01 00 gives 0x00010000 and 03 00 00 00 gives 3.
  const Bytes words = {0x00, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00};  // 0x10000, 3
  std::memcpy(record.data() + 1040, words.data(), words.size());
  return record;
}

TEST(JobRecordReader, ReadsTheFieldsLittleEndian) {
  const std::optional<JobRecord> record = ReadJobRecord(RecordBytes());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->printerName, "Office Laser");
  EXPECT_EQ(record->documentName, "Letter");
  EXPECT_EQ(record->output, "LPT1:");
  EXPECT_EQ(record->optionWord, 0x10000u);
  EXPECT_EQ(record->launchWord, 3u);

  Bytes longer = RecordBytes();
  // The bytes past the record, filled with 0xEE, do not stop it from being read.
  longer.resize(4000, 0xEE);  // only the first 1048 bytes count
  EXPECT_TRUE(ReadJobRecord(longer));
}

// Each text at the longest length the client accepts: 259 characters and the terminator.
TEST(JobRecordReader, ReadsEachTextAtItsLongestLength) {
  // Pairs each text's offset with the JobRecord member it fills, so one loop checks all three
  // fields.
  const struct {
    std::size_t offset;
    std::string JobRecord::*field;
  } rows[] = {{kPrinterNameOffset, &JobRecord::printerName},
              {kDocumentNameOffset, &JobRecord::documentName},
              {kOutputOffset, &JobRecord::output}};
  const std::string longest(kJobRecordTextSize - 1, 'n');
  for (const auto& row : rows) {
    Bytes record = RecordBytes();
    // Only the characters are copied: the terminator is the field's last byte, still zero from
    // RecordBytes.
    std::memcpy(record.data() + row.offset, longest.data(), longest.size());
    const std::optional<JobRecord> read = ReadJobRecord(record);
    ASSERT_TRUE(read) << row.offset;
    EXPECT_EQ((*read).*row.field, longest) << row.offset;
  }
}

// One byte short of kJobRecordSize is refused, and so is any of the three read texts that fills
// its whole field without a terminator.
TEST(JobRecordReader, RefusesShortRecordsAndUnterminatedTexts) {
  Bytes record = RecordBytes();
  EXPECT_FALSE(ReadJobRecord(std::span<const unsigned char>(record.data(), kJobRecordSize - 1)));
  for (std::size_t field : {kPrinterNameOffset, kDocumentNameOffset, kOutputOffset}) {
    Bytes damaged = RecordBytes();
    std::memset(damaged.data() + field, 'x', kJobRecordTextSize);
    EXPECT_FALSE(ReadJobRecord(damaged)) << field;
  }
  Bytes fourthFull = RecordBytes();  // the fourth text is not read
  std::memset(fourthFull.data() + 780, 'x', kJobRecordTextSize);
  EXPECT_TRUE(ReadJobRecord(fourthFull));
}

// The cases set the line: full paths and "c:x" are files, while port names such as "LPT1:", an
// empty name and bare words are not.
TEST(JobRecordReader, TellsFileOutputFromSpoolerOutput) {
  for (const char* file : {"D:\\OUT\\JOB.PRN", "/tmp/job.prn", "c:x"}) {
    EXPECT_TRUE(IsFileOutput(file)) << file;
  }
  for (const char* spooler : {"LPT1:", "FILE:", "", "D", "printer"}) {
    EXPECT_FALSE(IsFileOutput(spooler)) << spooler;
  }
}

// The ini path is a NUL-terminated text at 72, and the mode word is two bytes at 718, low byte
// first.
TEST(SettingsPieceFields, ReadsIniPathAndModeWord) {
  Bytes piece(1216, 0);
  Put(piece, 72, "D:\\DRV\\DRIVER.INI");
  piece[718] = 2;
  const std::optional<SettingsFields> fields = ReadSettingsFields(piece);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->iniPath, "D:\\DRV\\DRIVER.INI");
  EXPECT_EQ(fields->modeWord, 2);

  piece[719] = 1;  // 0x0102: not the no-output mode
  EXPECT_EQ(ReadSettingsFields(piece)->modeWord, 0x0102);
}

TEST(SettingsPieceFields, RefusesShortPiecesAndUnterminatedIniPaths) {
  Bytes piece(kSettingsPieceMinSize, 0);
  Put(piece, 72, "x.ini");
  EXPECT_TRUE(ReadSettingsFields(piece));
  EXPECT_FALSE(ReadSettingsFields(std::span<const unsigned char>(piece.data(), 719)));
  EXPECT_FALSE(ReadSettingsFields(std::span<const unsigned char>(piece.data(), 0)));
  // Fills the ini path's 260 bytes with no terminator; a 719-byte span, one byte short of the mode
  // word's end, and an empty span are refused above.
  std::memset(piece.data() + 72, 'x', 260);
  EXPECT_FALSE(ReadSettingsFields(piece));
  piece[72 + 259] = 0;  // 259 characters and the terminator fit
  EXPECT_TRUE(ReadSettingsFields(piece));
}

}  // namespace
}  // namespace kvt::replay
