// The readers of the resource module's ModelData and PaperTable records, and the paper-area
// arithmetic over them: damaged records refused, nothing read past a copy's end, lengths as
// the driver family computes them.
#include "despool/paper_resources.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/byte_order.h"

namespace kvt {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes ModelRecord(std::size_t size, std::uint16_t horizontal, std::uint16_t vertical,
                  std::uint16_t margin48 = 0, std::uint16_t margin52 = 0) {
  // The record is first built at least MODEL_DATA_MIN_SIZE long so that every store fits. Both
  // vertical margins are fixed at 7 and 8, so their sum is always 15.
  Bytes record(std::max<std::size_t>(size, MODEL_DATA_MIN_SIZE), 0);
  StoreLe16(&record[MODEL_DATA_HORIZONTAL_RESOLUTION], horizontal);
  StoreLe16(&record[MODEL_DATA_VERTICAL_RESOLUTION], vertical);
  StoreLe16(&record[MODEL_DATA_HORIZONTAL_MARGIN_1], margin48);
  StoreLe16(&record[MODEL_DATA_HORIZONTAL_MARGIN_2], margin52);
  StoreLe16(&record[MODEL_DATA_VERTICAL_MARGIN_1], 7);
  StoreLe16(&record[MODEL_DATA_VERTICAL_MARGIN_2], 8);
  record.resize(size);  // a short record loses its tail, as a short resource would
  return record;
}

struct Entry {
  std::uint16_t code, width, height, printableWidth, printableHeight;
};
Bytes TableRecord(std::uint32_t count, std::uint16_t divisor, const std::vector<Entry>& entries) {
  // Filled with 0xEE so that no unwritten byte reads as zero. The count is written apart from the
  // entries, so a table can claim more or fewer entries than it holds.
  Bytes table(PAPER_TABLE_ENTRIES + entries.size() * PAPER_TABLE_ENTRY_SIZE, 0xEE);
  StoreLe32(&table[PAPER_TABLE_COUNT], count);
  StoreLe16(&table[PAPER_TABLE_DIVISOR], divisor);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    unsigned char* at = &table[PAPER_TABLE_ENTRIES + i * PAPER_TABLE_ENTRY_SIZE];
    StoreLe16(at + PAPER_ENTRY_CODE, entries[i].code);
    StoreLe16(at + PAPER_ENTRY_WIDTH, entries[i].width);
    StoreLe16(at + PAPER_ENTRY_HEIGHT, entries[i].height);
    StoreLe16(at + PAPER_ENTRY_PRINTABLE_WIDTH, entries[i].printableWidth);
    StoreLe16(at + PAPER_ENTRY_PRINTABLE_HEIGHT, entries[i].printableHeight);
  }
  return table;
}

TEST(PaperResourcesTest, ModelDataThatCannotBeUsedCountsAsMissing) {
  struct Case {
    const char* what;
    Bytes record;
    bool usable;
  };
  // A record is usable only when it reaches its last word and both resolutions are non-zero;
  // MODEL_DATA_MIN_SIZE bytes is enough.
  const Case cases[] = {
      {"shorter than its last word", ModelRecord(MODEL_DATA_MIN_SIZE - 1, 600, 600), false},
      {"empty", {}, false},
      {"no horizontal resolution", ModelRecord(64, 0, 600), false},
      {"no vertical resolution", ModelRecord(64, 600, 0), false},
      {"exactly long enough", ModelRecord(MODEL_DATA_MIN_SIZE, 600, 300), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy of exactly the record's size, so that a read past it shows under the sanitizer.
    const auto model = ReadModelMetrics(c.record);
    ASSERT_EQ(model.has_value(), c.usable);
  }
  const auto model = ReadModelMetrics(ModelRecord(64, 1200, 600, 0xFFFF, 0xFFFF));
  ASSERT_TRUE(model);
  EXPECT_EQ(model->horizontalResolution, 1200);
  EXPECT_EQ(model->verticalResolution, 600);
  // 0xFFFF + 0xFFFF = 0x1FFFE, which shows the sum is kept wider than 16 bits.
  EXPECT_EQ(model->horizontalMargins, 0x1FFFEu) << "the margins add up without wrapping";
  EXPECT_EQ(model->verticalMargins, 15u);
}

TEST(PaperResourcesTest, PaperTableWhoseEntriesRunPastItsEndIsRefused) {
  const std::vector<Entry> two = {{9, 1, 2, 3, 4}, {1, 5, 6, 7, 8}};
  struct Case {
    const char* what;
    Bytes table;
    bool usable;
  };
  // Refused: a header cut short, a count of 3 over two entries, a count whose byte size overflows
  // 32 bits, and divisor 0. A count of 0, or below the entries held, is accepted.
  const Case cases[] = {
      {"shorter than its header", Bytes(PAPER_TABLE_ENTRIES - 1, 0), false},
      {"one entry more than it holds", TableRecord(3, 100, two), false},
      {"a count that overflows a 32-bit size", TableRecord(0xFFFFFFFFu, 100, two), false},
      {"no unit divisor", TableRecord(2, 0, two), false},
      {"no entries", TableRecord(0, 100, {}), true},
      {"fewer entries counted than held", TableRecord(1, 100, two), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PaperTable::Open(c.table).has_value(), c.usable);
  }
  // Only the counted entries are searched.
  const Bytes table = TableRecord(1, 100, two);
  // Code 1 sits in the second entry, beyond the count of 1, so it is not found.
  EXPECT_FALSE(PaperTable::Open(table)->Find(1));
}

TEST(PaperResourcesTest, FirstEntryOfACodeWins) {
  // Code 9 appears twice; the first such entry (width 20) is returned.
  const Bytes bytes = TableRecord(3, 254, {{5, 10, 11, 12, 13}, {9, 20, 21, 22, 23}, {9, 30, 31, 32, 33}});
  const auto table = PaperTable::Open(bytes);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->Divisor(), 254);
  const auto entry = table->Find(9);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->width, 20);
  EXPECT_EQ(entry->printableHeight, 23);
  EXPECT_FALSE(table->Find(999));
}

TEST(PaperResourcesTest, UserDefinedCodesAreTwoHundredFiftySixAndFromAThousand) {
  // 256 and every code from 1000 up are user-defined; the neighbours 255, 257 and 999 are not.
  for (std::uint16_t code : {256, 1000, 1001, 65535}) EXPECT_TRUE(IsUserDefinedPaper(code)) << code;
  for (std::uint16_t code : {0, 9, 255, 257, 999}) EXPECT_FALSE(IsUserDefinedPaper(code)) << code;
}

void ExpectArea(const PaperArea& area, std::uint16_t width, std::uint16_t height,
                std::uint16_t printableWidth, std::uint16_t printableHeight,
                std::uint16_t code) {
  EXPECT_EQ(area.paperWidth, width);
  EXPECT_EQ(area.paperHeight, height);
  EXPECT_EQ(area.printableWidth, printableWidth);
  EXPECT_EQ(area.printableHeight, printableHeight);
  EXPECT_EQ(area.paperCode, code);
  // The reserved fields are checked too: both must be zero.
  EXPECT_EQ(area.reserved0, 0);
  EXPECT_EQ(area.reserved1, 0u);
}

TEST(PaperResourcesTest, UserDefinedPaperLessTheModelMargins) {
  // 600 dpi with 200 dots of margins both ways: 200 * 254 / 600 = 84 tenths of a millimetre.
  const ModelMetrics model{600, 300, 200, 100};
  {
    SCOPED_TRACE("hundredths of an inch become tenths of a millimetre, rounded");
    // 850 and 1100 hundredths of an inch give 2159 and 2794 tenths, less 84 each way: 2075 and
    // 2710. The vertical margin is also 84, since 100 * 254 / 300 truncates to 84.
    ExpectArea(UserDefinedPaperArea(1000, model, 0, 850, 1100), 2159, 2794, 2075, 2710, 1000);
  }
  {
    SCOPED_TRACE("unit flag 1: tenths of a millimetre as they are");
    // 2100 - 84 = 2016 and 2970 - 84 = 2886.
    ExpectArea(UserDefinedPaperArea(256, model, 1, 2100, 2970), 2100, 2970, 2016, 2886, 256);
  }
  {
    SCOPED_TRACE("a paper smaller than its margins wraps in 16 bits");
    // 50 - 84 and 80 - 84 wrap to 65502 and 65532.
    ExpectArea(UserDefinedPaperArea(256, model, 1, 50, 80), 50, 80, 65502, 65532, 256);
  }
}

TEST(PaperResourcesTest, StandardPaperFromItsEntry) {
  const ModelMetrics model{1200, 600, 0, 0};
  {
    SCOPED_TRACE("both printable lengths pass through dots at the horizontal resolution");
    // 793 / 100 inch = 9516 dots at 1200 dpi = 2014 tenths; 1136 / 100 inch = 13632 dots,
    // read back at 600 dpi = 5770 tenths.
    const PaperEntry a4{9, 2100, 2970, 793, 1136};
    ExpectArea(StandardPaperArea(9, model, 100, a4), 2100, 2970, 2014, 5770, 9);
  }
  {
    SCOPED_TRACE("a code the table lacks gives zeros with the code");
    // Without an entry the lengths are zero, but the code asked for is still recorded.
    ExpectArea(StandardPaperArea(999, model, 100, std::nullopt), 0, 0, 0, 0, 999);
  }
}

}  // namespace
}  // namespace kvt
