// OutPrintf: the directives over packed argument fields, the fixed-point form, the reading of
// a variable argument list as 32-bit slots, and the channel's refusals.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "fake_system.h"
#include "kvt/output_channel.h"
#include "output/formatter.h"

namespace kvt::output::testing {
namespace {

// A packed argument sequence: little-endian fields of the directives' widths.
class Packed {
 public:
  Packed& I16(std::uint16_t value) { return Put(value, 2); }
  Packed& I32(std::uint32_t value) { return Put(value, 4); }
  Packed& Text(const char* text) {
    const std::size_t at = bytes_.size();
    bytes_.resize(at + sizeof text);
    std::memcpy(bytes_.data() + at, &text, sizeof text);
    return *this;
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  Packed& Put(std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
  }
  std::vector<std::uint8_t> bytes_;
};

class FormatterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    channel_ = StartChannel();
    ASSERT_NE(channel_, nullptr);
  }
  void TearDown() override {
    if (channel_ != nullptr) channel_->table.outClose(channel_);
    EXPECT_EQ(fake_.liveAllocations, 0);
  }

  // Formats into an empty channel and returns what it wrote.
  std::string Print(const char* format, const Packed& fields) {
    channel_->fill = 0;
    EXPECT_EQ(OutPrintfPacked(channel_, format, fields.bytes().data(), fields.bytes().size()), 1);
    return Buffered(channel_);
  }

  FakeSystem fake_;
  OutputChannel* channel_ = nullptr;
};

struct FormatCase {
  const char* format;
  Packed fields;
  const char* text;
};

TEST_F(FormatterTest, Directives) {
  const FormatCase cases[] = {
      {"", Packed(), ""},
      {"plain text", Packed(), "plain text"},
      {"100%%", Packed().I16(9), "100%"},
      {"%%%d", Packed().I16(9), "%9"},
      {"a%xb%d", Packed().I16(4), "ab4"},       // unknown directive: dropped, no field used
      {"%5d%d", Packed().I16(7), "d7"},         // no widths: "%5" is dropped, "d" is text
      {"%lu", Packed().I32(7), "7u"},           // %l and then a literal "u"
      {"%ux", Packed().I16(9), "9x"},
      {"end%", Packed().I16(1), "end"},         // a lone "%" ends the output
      {"[%s][%d]", Packed().Text(nullptr).I16(5), "[][5]"},
      {"%s|%s", Packed().Text("job").Text(""), "job|"},
      {"%c", Packed().I32(0x00000141), "A"},
      {"%d", Packed().I16(0), "0"},
      {"%d", Packed().I16(0x8000), "-32768"},
      {"%u", Packed().I16(0x8000), "32768"},
      {"%d|%u", Packed().I16(0x7FFF).I16(0xFFFF), "32767|65535"},
      {"%l", Packed().I32(0x80000000), "-2147483648"},
      {"%l|%l", Packed().I32(0).I32(0xFFFFFFFB), "0|-5"},
      {"%ul", Packed().I32(4294967295u), "4294967295"},
      {"%d%d", Packed().I32(0x0002FFFF), "-12"},  // two 2-byte fields share one slot
      {"%d %T %s", Packed().I16(300).I32(1500).Text("A4"), "300 1.5 A4"},
      {"a%lb", Packed().I16(1), "a"},  // a field past the given bytes ends the output
  };
  for (const FormatCase& c : cases) {
    EXPECT_EQ(Print(c.format, c.fields), c.text) << '"' << c.format << '"';
  }
}

TEST_F(FormatterTest, ThousandthsKeepAtMostTwoDecimals) {
  const struct {
    std::int32_t value;
    const char* text;
  } cases[] = {
      {0, "0"},          {4, "0"},         {5, ".01"},       {15, ".02"},
      {95, ".1"},        {500, ".5"},      {994, ".99"},     {995, "1"},
      {1000, "1"},       {1004, "1"},      {1005, "1.01"},   {1200, "1.2"},
      {1234, "1.23"},    {1235, "1.24"},   {1995, "2"},      {12345678, "12345.68"},
      {-500, "-.5"},     {-1500, "-1.5"},  {-3, "-0"},       {2147483647, "2147483.65"},
      {INT32_MIN, "-2147483.65"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Print("%T", Packed().I32(static_cast<std::uint32_t>(c.value))), c.text) << c.value;
  }
}

TEST_F(FormatterTest, ArgumentListIsReadAsPackedSlots) {
  const struct {
    const char* text;
    std::string (*print)(OutputChannel*);
  } cases[] = {
      {"-12|-7|job|A|4294967295|1.24", [](OutputChannel* c) {
         c->table.outPrintf(c, "%d%d|%l|%s|%c|%ul|%T", 0x0002FFFF, -7, "job", 0x141,
                            4294967295u, 1235);
         return Buffered(c);
       }},
      // A 4-byte field after half a slot straddles two slots.
      {"2|262145|3", [](OutputChannel* c) {
         c->table.outPrintf(c, "%d|%l|%d", 0x00010002, 0x00030004);
         return Buffered(c);
       }},
      // A text always takes a whole argument; the unused half slot before it is skipped.
      {"5x6", [](OutputChannel* c) {
         c->table.outPrintf(c, "%d%s%d", 5, "x", 6);
         return Buffered(c);
       }},
      {"[]", [](OutputChannel* c) {
         c->table.outPrintf(c, "[%s]", static_cast<const char*>(nullptr));
         return Buffered(c);
       }},
  };
  for (const auto& c : cases) {
    channel_->fill = 0;
    EXPECT_EQ(c.print(channel_), c.text);
  }
}

TEST_F(FormatterTest, LiteralsFillTheBufferLikeByteWrites) {
  const std::string text(5000, 'q');
  EXPECT_EQ(OutPrintfPacked(channel_, text.c_str(), nullptr, 0), 1);
  EXPECT_EQ(fake_.AcceptedCounts(), std::vector<std::uint32_t>{4096});
  EXPECT_EQ(channel_->fill, 5000u - 4096u);
}

TEST_F(FormatterTest, NumbersGoOutWithOneWrite) {
  const std::string head(4090, 'h');
  ASSERT_EQ(channel_->table.outWrite(channel_, head.data(), 4090), 1);
  EXPECT_EQ(OutPrintfPacked(channel_, "%l", Packed().I32(0x80000000).bytes().data(), 4), 1);
  // The 11 characters do not fit behind 4090 bytes: the buffer is flushed, then they follow.
  EXPECT_EQ(fake_.AcceptedCounts(), std::vector<std::uint32_t>{4090});
  EXPECT_EQ(Buffered(channel_), "-2147483648");
}

TEST_F(FormatterTest, FailedWriteStopsOutputButTheCallStillSucceeds) {
  fake_.policy = FailCall(0);
  const std::string full(4096, 'f');
  for (char byte : full) channel_->table.outWriteByte(channel_, static_cast<unsigned char>(byte));
  EXPECT_EQ(channel_->table.outPrintf(channel_, "xyz %l", 5), 1);  // "x" fails the flush
  EXPECT_EQ(fake_.calls.size(), 1u);
  EXPECT_EQ(channel_->mode & OUTPUT_MODE_OPEN, 0u);
  EXPECT_EQ(channel_->table.outPrintf(channel_, "more"), 0);  // noticed at the next call
  EXPECT_EQ(fake_.calls.size(), 1u);
}

TEST_F(FormatterTest, RefusedChannelWritesNothing) {
  channel_->mode &= ~OUTPUT_MODE_OPEN;
  EXPECT_EQ(channel_->table.outPrintf(channel_, "abc"), 0);
  EXPECT_EQ(OutPrintfPacked(channel_, "abc", nullptr, 0), 0);
  EXPECT_EQ(channel_->fill, 0u);
  EXPECT_EQ(OutPrintfPacked(nullptr, "abc", nullptr, 0), 0);
}

}  // namespace
}  // namespace kvt::output::testing
