// A second name for a file of one's own instead of a copy, and copying a file's contents in the
// kernel.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <string>

#include "platform/error.h"
#include "platform/file_transfer.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/paths.h"
#include "scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using kvt_test::ScratchFolder;

// A second name in another folder instead of a copy, for a plain file of one's own with one
// name; the file keeps its first name.
TEST(FileTransfer, LinksOnlyAPlainFileOfItsOwnWithOneName) {
  const ScratchFolder folder;
  // The spool folder receives every link that is made, and the check at the end expects only one
  // entry there.
  fs::create_directory(folder.File("spool"));
  kvt_test::PutFile(folder.File("plain"), "plain bytes");
  kvt_test::PutFile(folder.File("linked"), "linked bytes");
  // The second hard link gives "linked" two names, so the case table expects it to be refused with
  // NotSupported.
  fs::create_hard_link(folder.File("linked"), folder.File("second name"));
  // This symbolic link points at "plain", a file that qualifies, yet the link itself is refused
  // with NotSupported.
  fs::create_symlink(folder.File("plain"), folder.File("symlink"));
  struct Case {
    const char* from;
    plat::Error error;  // None: linked
  } const cases[] = {
      {"symlink", plat::Error::NotSupported},
      {"linked", plat::Error::NotSupported},
      {"missing", plat::Error::NotFound},
      {"plain", plat::Error::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    char made[plat::kMaxPath] = {};
    // Clearing the error first lets the "plain" case check that a success leaves LastError at
    // None.
    plat::SetLastError(plat::Error::None);
    const std::uint32_t number = plat::LinkTempFileName(
        folder.File(c.from).c_str(), folder.File("spool").c_str(), "KVP", made, sizeof made);
    // A nonzero number means a link was made, and that happens only for the case that expects no
    // error.
    EXPECT_EQ(number != 0, c.error == plat::Error::None);
    EXPECT_EQ(plat::LastError(), c.error);
    if (number == 0) continue;
    EXPECT_EQ(fs::path(made).parent_path(), fs::path(folder.File("spool")));
    EXPECT_TRUE(fs::path(made).filename().string().starts_with("KVP")) << made;
    // fs::equivalent compares the underlying file, so this shows the new name is a link to the
    // source rather than a copy.
    EXPECT_TRUE(fs::equivalent(made, folder.File(c.from)));
    // Only "plain" gets here, and after the link its first name still reads back the same bytes.
    EXPECT_EQ(kvt_test::FileText(folder.File(c.from)), "plain bytes") << "kept its name";
  }
  // Each refused source left nothing in spool, so the one entry is the link made for "plain".
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.File("spool")), fs::directory_iterator()),
            1);
}

TEST(FileTransfer, CopiesFromThePositionToTheEndOfFilesAndPipes) {
  const ScratchFolder folder;
  std::string bytes;
  // The loop stops once the text reaches 300000 bytes, so the final line pushes it slightly past
  // that size.
  for (int i = 0; bytes.size() < 300000; ++i) bytes += "line " + std::to_string(i) + "\n";
  kvt_test::PutFile(folder.File("source"), bytes);
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  // The five bytes go into the pipe before the copy starts.
  ASSERT_EQ(write(pipeEnds[1], "piped", 5), 5);
  // With the write end closed, the reader sees end of file after "piped"; if it stayed open, the
  // copy would wait for more data.
  close(pipeEnds[1]);
  // The /dev/fd path lets OpenFile open the read end of the pipe by name.
  const std::string fromPipe = "/dev/fd/" + std::to_string(pipeEnds[0]);
  struct Case {
    std::string from;
    std::int64_t skip;
    std::string expected;
  } const cases[] = {
      {folder.File("source"), 0, bytes},
      {folder.File("source"), 1000, bytes.substr(1000)},
      {fromPipe, 0, "piped"},  // no kernel copy from a pipe: through the buffer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " from " + std::to_string(c.skip));
    const plat::Handle source = plat::OpenFile(c.from.c_str(), plat::kGenericRead,
                                               plat::kShareRead, plat::Disposition::OpenExisting);
    ASSERT_NE(source, plat::kInvalidHandle);
    // The copy starts at the source's current position, so seeking to 1000 makes the expected text
    // bytes.substr(1000).
    if (c.skip > 0) {
      ASSERT_TRUE(plat::SeekFile(source, c.skip, plat::SeekFrom::Begin, nullptr));
    }
    // CreateAlways empties the target that the previous case left behind.
    const plat::Handle target = plat::OpenFile(folder.File("target").c_str(), plat::kGenericWrite,
                                               plat::kShareNone, plat::Disposition::CreateAlways);
    ASSERT_NE(target, plat::kInvalidHandle);
    std::uint64_t copied = 0;
    EXPECT_TRUE(plat::CopyFileData(source, target, &copied));
    // The count reported through the out-parameter must equal every byte from the position to the
    // end.
    EXPECT_EQ(copied, c.expected.size());
    // Both handles are closed before the target is read back, and each case opens its own pair.
    plat::CloseHandle(source);
    plat::CloseHandle(target);
    EXPECT_EQ(kvt_test::FileText(folder.File("target")), c.expected);
  }
  // The read end is closed only after all cases, because the "/dev/fd" case reads from it.
  close(pipeEnds[0]);
}

}  // namespace
