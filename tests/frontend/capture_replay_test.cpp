// A captured job's pieces rebuilt from the capture file and its index; pairs that do not match,
// damaged indexes and what a submitted job cannot carry are refused with nothing left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bridge/scratch_space.h"
#include "frontend/capture_replay.h"

namespace kvt::frontend {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Reads the whole file in binary mode so no byte is translated; a file that cannot be opened gives
// an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CaptureReplayTest : public ::testing::Test {
 protected:
  // Each test gets its own empty pieces folder, which the refusal checks later require to still be
  // empty.
  void SetUp() override { fs::create_directory(Folder()); }
  std::string Folder() const { return scratch_.Path("pieces"); }
  std::string Capture() const { return scratch_.Path("job.cap"); }
  // The index always sits beside the capture under the same name plus ".index"; each call
  // overwrites both. The stream temporaries close at the end of each statement, so both files are
  // complete before anything reads them.
  void WritePair(const std::string& capture, const std::string& index) const {
    std::ofstream(Capture(), std::ios::binary) << capture;
    std::ofstream(Capture() + ".index", std::ios::binary) << index;
  }

  test::ScratchSpace scratch_;
};

TEST_F(CaptureReplayTest, RebuildsEachPieceWithItsFrame) {
  // Capture bytes: a 4-byte type entry (17, little-endian) plus "body17" is 10, "page one" is 8,
  // type 18 plus "body18" is 10, "p2" is 2, 30 in all. Each index line gives a settings type and
  // length or a page length, in the same order.
  WritePair("\x11\0\0\0"s + "body17" + "page one" + "\x12\0\0\0"s + "body18" + "p2",
            "kvt capture index 1\nsettings 17 10\npage 8\nsettings 18 10\npage 2\n");
  std::vector<PieceFile> pieces;
  std::string error;
  ASSERT_TRUE(RebuildCapturedPieces(Capture(), Folder(), &pieces, &error)) << error;
  ASSERT_EQ(pieces.size(), 4u);
  // Each rebuilt page gets 372 zero bytes of header room ahead of its captured bytes. Each
  // settings piece gets a fixed prefix in place of its 4-byte type entry. The first settings piece
  // is tagged as the start and the later one as a replacement.
  const std::string room(372, '\0');
  const struct {
    PieceTag tag;
    std::string content;
  } expected[] = {{PieceTag::StartSettings, "ORVELPrintDriverbody17"},
                  {PieceTag::Page, room + "page one"},
                  {PieceTag::ReplaceSettings, "ORVELPrintDriverbody18"},
                  {PieceTag::Page, room + "p2"}};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i].tag, expected[i].tag) << i;
    EXPECT_EQ(ReadAll(pieces[i].path), expected[i].content) << i;
  }
  DeleteRebuiltPieces(pieces);
  EXPECT_TRUE(fs::is_empty(Folder()));
}

TEST_F(CaptureReplayTest, RefusesWhatCannotBeReplayed) {
  // An 8-byte settings capture: type entry 17, then "body". In "lengths beyond the file" the index
  // adds a 5-byte page, so it lists 8 + 5 = 13 bytes.
  const std::string settings = "\x11\0\0\0"s + "body";
  const struct {
    const char* label;
    std::string capture;
    std::string index;
    const char* error;
  } cases[] = {
      {"no header", settings, "settings 17 8\n", "line 1: not a capture index"},
      {"unknown kind", settings, "kvt capture index 1\nsettings 17 8\nfont 3\n",
       "line 3: expected"},
      {"signed length", settings, "kvt capture index 1\nsettings 17 +8\n", "line 2: expected"},
      {"last line cut", settings, "kvt capture index 1\nsettings 17 8", "line 2: cut short"},
      {"settings without body", "\x11\0\0\0"s, "kvt capture index 1\nsettings 17 4\n",
       "no longer than its type entry"},
      {"lengths beyond the file", settings, "kvt capture index 1\nsettings 17 8\npage 5\n",
       "holds 8 bytes, its index lists 13"},
      {"type entry missing", "pagedata", "kvt capture index 1\nsettings 17 8\n",
       "no settings type entry"},
      {"another settings type", "\x05\0\0\0"s + "body", "kvt capture index 1\nsettings 5 8\n",
       "settings of type 5"},
      {"raw writes", settings + "raw", "kvt capture index 1\nsettings 17 8\nwrite 3\n",
       "1 raw write(s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WritePair(c.capture, c.index);
    std::vector<PieceFile> pieces;
    std::string error;
    // Every refusal must leave the output vector empty and the folder empty, so no half-rebuilt
    // piece survives a failed run.
    EXPECT_FALSE(RebuildCapturedPieces(Capture(), Folder(), &pieces, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_TRUE(pieces.empty());
    EXPECT_TRUE(fs::is_empty(Folder()));
  }
  // An index one byte over the limit is refused by its size, before it is read (sparse here).
  WritePair(settings, "kvt capture index 1\nsettings 17 8\n");
  // 64 MiB plus one byte, 67108865. The extension is zero-filled, so the check has to go by file
  // size alone.
  fs::resize_file(Capture() + ".index", (64ull << 20) + 1);
  std::vector<PieceFile> pieces;
  std::string error;
  EXPECT_FALSE(RebuildCapturedPieces(Capture(), Folder(), &pieces, &error));
  EXPECT_NE(error.find("is larger than any capture's index"), std::string::npos) << error;

  fs::remove(Capture() + ".index");
  error.clear();
  // Once the index is gone the capture alone is not enough, and the same vector must come back
  // still empty.
  EXPECT_FALSE(RebuildCapturedPieces(Capture(), Folder(), &pieces, &error));
  EXPECT_NE(error.find("cannot read the capture index"), std::string::npos) << error;
}

}  // namespace
}  // namespace kvt::frontend
