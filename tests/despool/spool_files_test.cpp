// The despooler's spool-file routines: deletion under KeepFiles, signed temporary files,
// signed opens and mappings, leaf names and joined paths.
#include "despool/spool_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/test_helpers.h"
#include "platform/fault_injection.h"
#include "platform/files.h"
#include "platform/mapping.h"
#include "platform/paths.h"

namespace kvt {
namespace {

// The 16-byte signature that the signing routines write and the signed opens skip.
const std::string kSignature = "ORVELPrintDriver";
constexpr std::uint32_t kReadWrite = plat::kGenericRead | plat::kGenericWrite;

class SpoolFilesTest : public ::testing::Test {
 protected:
  // D: is mapped onto the test's temp folder, and its SPOOL subfolder becomes the job's spool
  // folder.
  void SetUp() override {
    plat::SetDriveFolder('D', folder_.Path());
    std::filesystem::create_directory(folder_.Path() + "/SPOOL");
    std::strcpy(job_.spoolFolder, "D:\\SPOOL");
  }
  // Faults and the drive mapping are undone after each test so none carries into the next.
  void TearDown() override {
    plat::testing::ClearFaults();
    plat::SetDriveFolder('D', "");
  }

  // Turns a D: path into the host path under the temp folder, failing the test if it cannot.
  std::string HostPath(const std::string& systemPath) {
    std::string host;
    EXPECT_TRUE(plat::ToHostPath(systemPath, &host));
    return host;
  }
  // Counts every entry in the host SPOOL folder, to see what failed creations leave behind.
  std::size_t FilesInSpool() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(folder_.Path() + "/SPOOL")) {
      ++count;
    }
    return count;
  }

  test::TempFolder folder_;
  DespoolJob job_;
};

TEST_F(SpoolFilesTest, DeleteSpoolFileHonoursKeepFiles) {
  struct Case {
    bool keepFiles;
    bool exists;
    bool expectedResult;
    bool expectedStillThere;
  };
  // With KeepFiles the call succeeds and leaves the file whether or not it exists; without it, an
  // existing file is deleted and a missing one makes the call fail.
  const Case cases[] = {
      {true, true, true, true},
      {true, false, true, false},
      {false, true, true, false},
      {false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "keep " << c.keepFiles << " exists " << c.exists);
    // A fresh job for each case, so KeepFiles does not carry over.
    DespoolJob job;
    if (c.keepFiles) job.SetFlags(JobFlag::KeepFiles);
    const std::string host = folder_.Path() + "/SPOOL/PIECE.TMP";
    if (c.exists) folder_.Write("SPOOL/PIECE.TMP", "x");
    EXPECT_EQ(DeleteSpoolFile(job, "D:\\SPOOL\\PIECE.TMP"), c.expectedResult);
    EXPECT_EQ(std::filesystem::exists(host), c.expectedStillThere);
    // Removes any file left, so the next case starts without one.
    std::filesystem::remove(host);
  }
}

TEST_F(SpoolFilesTest, TempFileIsNamedSignedAndOpenWithoutSharing) {
  struct Case {
    const char* prefix;
    bool sign;
    const char* namePattern;
    std::string content;
  };
  // Names take only the first three characters of the prefix, then four hex digits and .TMP; only
  // signed files start with the signature.
  const Case cases[] = {
      {"DSP", true, "DSP[0-9A-F]{4}\\.TMP", kSignature},
      {"DSPLONGER", true, "DSP[0-9A-F]{4}\\.TMP", kSignature},
      {"KVA", false, "KVA[0-9A-F]{4}\\.TMP", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    char path[plat::kMaxPath] = {};
    const plat::Handle file =
        CreateSpoolTempFile(job_, path, sizeof(path), c.prefix, kReadWrite, c.sign);
    ASSERT_NE(file, plat::kInvalidHandle);
    const std::string name(path);
    ASSERT_TRUE(name.starts_with("D:\\SPOOL")) << name;
    // substr(9) skips "D:\SPOOL\" so the pattern matches the leaf alone.
    EXPECT_TRUE(std::regex_match(name.substr(9), std::regex(c.namePattern))) << name;

    std::uint64_t position = 99;
    EXPECT_TRUE(plat::SeekFile(file, 0, plat::SeekFrom::Current, &position));
    // The handle is left just after what was written: 16 bytes when signed, 0 when not.
    EXPECT_EQ(position, c.content.size());
    // A second open fails with a sharing violation, so the temp file is held without sharing.
    EXPECT_EQ(plat::OpenFile(path, plat::kGenericRead, plat::kShareRead | plat::kShareWrite,
                             plat::Disposition::OpenExisting),
              plat::kInvalidHandle);
    EXPECT_EQ(plat::LastError(), plat::Error::SharingViolation);
    EXPECT_TRUE(plat::CloseHandle(file));
    // After closing, the file holds the signature or nothing.
    EXPECT_EQ(test::ReadHostFile(HostPath(path)), c.content);
  }
}

// The despooler's temporary files hold or describe a job (the banner parameter file, page
// indexes): whatever the umask, only their user may read or write them.
TEST_F(SpoolFilesTest, TempFilesAreTheUsersAloneWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{0377}}) {
    for (const char* prefix : {"KVA", "DSP"}) {
      SCOPED_TRACE(testing::Message() << prefix << " umask " << mask);
      char path[260];
      // The umask is changed only around the creation and is restored before any assertion can
      // return.
      const mode_t previous = ::umask(mask);
      const plat::Handle file = CreateSpoolTempFile(job_, path, sizeof path, prefix, kReadWrite,
                                                    false);
      ::umask(previous);
      ASSERT_NE(file, plat::kInvalidHandle);
      plat::CloseHandle(file);
      struct stat info {};
      ASSERT_EQ(::stat(HostPath(path).c_str(), &info), 0);
      // Mode 0600 under umask 0 and 0377 alike, so the mask has no say in the result.
      EXPECT_EQ(info.st_mode & 07777, 0600u);
    }
  }
}

TEST_F(SpoolFilesTest, TempFileFailures) {
  char path[plat::kMaxPath] = "untouched";
  DespoolJob unsettled;  // no spool folder yet
  // An unset spool folder and a missing one both fail before any file is made, as the count of 0
  // below shows.
  EXPECT_EQ(CreateSpoolTempFile(unsettled, path, sizeof(path), "DSP", kReadWrite, true),
            plat::kInvalidHandle);
  std::strcpy(job_.spoolFolder, "D:\\MISSING");
  EXPECT_EQ(CreateSpoolTempFile(job_, path, sizeof(path), "DSP", kReadWrite, true),
            plat::kInvalidHandle);
  std::strcpy(job_.spoolFolder, "D:\\SPOOL");
  EXPECT_EQ(FilesInSpool(), 0u);

  // The name is had, but the open (the second open: the naming makes the first) is refused, or
  // the signature cannot be written: the empty file stays behind.
  const std::uint32_t handlesBefore = plat::OpenHandleCount();
  plat::testing::FailNextCall(plat::testing::Call::Open, plat::Error::AccessDenied, 2);
  EXPECT_EQ(CreateSpoolTempFile(job_, path, sizeof(path), "DSP", kReadWrite, true),
            plat::kInvalidHandle);
  // The named file stays on disk, empty.
  EXPECT_EQ(test::ReadHostFile(HostPath(path)), "");
  plat::testing::FailNextCall(plat::testing::Call::Write, plat::Error::DiskFull);
  EXPECT_EQ(CreateSpoolTempFile(job_, path, sizeof(path), "DSP", kReadWrite, true),
            plat::kInvalidHandle);
  EXPECT_EQ(test::ReadHostFile(HostPath(path)), "");
  plat::testing::ShortenNextWrite(10);  // part of the signature, then a full disk
  plat::testing::FailNextCall(plat::testing::Call::Write, plat::Error::DiskFull, 2);
  EXPECT_EQ(CreateSpoolTempFile(job_, path, sizeof(path), "DSP", kReadWrite, true),
            plat::kInvalidHandle);
  // None of the three failures leaks a handle, and each leaves its file, so three are in SPOOL.
  EXPECT_EQ(plat::OpenHandleCount(), handlesBefore);
  EXPECT_EQ(FilesInSpool(), 3u);
}

TEST_F(SpoolFilesTest, OpenSignedFileSkipsTheSignatureUnchecked) {
  // SIGNED holds the real signature, OTHER 16 other bytes, and SHORT fewer than 16.
  folder_.Write("SPOOL/SIGNED", kSignature + "payload");
  folder_.Write("SPOOL/OTHER", "0123456789abcdefPAYLOAD");
  folder_.Write("SPOOL/SHORT", "0123456789");
  struct Case {
    const char* path;
    std::string rest;
  };
  // The first 16 bytes are skipped whatever they hold; a file shorter than that reads as empty.
  const Case cases[] = {{"D:\\SPOOL\\SIGNED", "payload"},
                        {"D:\\SPOOL\\OTHER", "PAYLOAD"},
                        {"D:\\SPOOL\\SHORT", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const plat::Handle file = OpenSignedFile(c.path, plat::kGenericRead, plat::kShareRead,
                                             plat::Disposition::OpenExisting);
    ASSERT_NE(file, plat::kInvalidHandle);
    char buffer[32] = {};
    std::uint32_t read = 0;
    EXPECT_TRUE(plat::ReadFile(file, buffer, sizeof(buffer), &read));
    EXPECT_EQ(std::string(buffer, read), c.rest);
    plat::CloseHandle(file);
  }

  const std::uint32_t handlesBefore = plat::OpenHandleCount();
  // A missing file and a failed read of the signature both give no handle, and neither leaks one.
  EXPECT_EQ(OpenSignedFile("D:\\SPOOL\\MISSING", plat::kGenericRead, plat::kShareRead,
                           plat::Disposition::OpenExisting),
            plat::kInvalidHandle);
  plat::testing::FailNextCall(plat::testing::Call::Read, plat::Error::Io);
  EXPECT_EQ(OpenSignedFile("D:\\SPOOL\\SIGNED", plat::kGenericRead, plat::kShareRead,
                           plat::Disposition::OpenExisting),
            plat::kInvalidHandle);
  EXPECT_EQ(plat::OpenHandleCount(), handlesBefore);
}

TEST_F(SpoolFilesTest, OnlyFilesWithPayloadAreMapped) {
  struct Case {
    std::string content;
    std::uint64_t maxSize;
    bool mapped;
  };
  // Empty and signature-only files have no payload. A maxSize of 16 covers only the signature of
  // the 23-byte file and is refused, while 17 reaches one payload byte; with 0 the file's own size
  // decides.
  const Case cases[] = {
      {"", 0, false},
      {kSignature, 0, false},
      {kSignature + "p", 0, true},
      {kSignature + "payload", 16, false},
      {kSignature + "payload", 17, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.content.size() << " bytes, maxSize " << c.maxSize);
    folder_.Write("SPOOL/MAPPED", c.content);
    const plat::Handle file = plat::OpenFile("D:\\SPOOL\\MAPPED", plat::kGenericRead,
                                             plat::kShareRead, plat::Disposition::OpenExisting);
    ASSERT_NE(file, plat::kInvalidHandle);
    const plat::Handle mapping = MapSignedFile(file, plat::kPageReadOnly, c.maxSize);
    EXPECT_EQ(mapping != plat::kNoHandle, c.mapped);
    if (mapping != plat::kNoHandle) plat::CloseHandle(mapping);
    plat::CloseHandle(file);
  }
}

TEST_F(SpoolFilesTest, FileOf4GiBIsNotMapped) {
  const plat::Handle file = plat::OpenFile("D:\\SPOOL\\HUGE", kReadWrite, plat::kShareNone,
                                           plat::Disposition::CreateAlways);
  ASSERT_NE(file, plat::kInvalidHandle);
  std::uint32_t written = 0;
  ASSERT_TRUE(plat::WriteFile(file, kSignature.data(), 16, &written));
  // Extends the file to exactly 2^32 bytes.
  ASSERT_TRUE(plat::SeekFile(file, std::int64_t{1} << 32, plat::SeekFrom::Begin, nullptr));
  ASSERT_TRUE(plat::SetEndOfFile(file));  // sparse: no space is used
  // A file of 2^32 bytes is refused a mapping.
  EXPECT_EQ(MapSignedFile(file, plat::kPageReadOnly), plat::kNoHandle);
  plat::CloseHandle(file);
}

TEST_F(SpoolFilesTest, SignedViewPointsAtThePayloadAndUnmapsWhole) {
  folder_.Write("SPOOL/VIEW", kSignature + "payload");
  const plat::Handle file = plat::OpenFile("D:\\SPOOL\\VIEW", kReadWrite, plat::kShareNone,
                                           plat::Disposition::OpenExisting);
  ASSERT_NE(file, plat::kInvalidHandle);
  const plat::Handle mapping = MapSignedFile(file, plat::kPageReadWrite);
  ASSERT_NE(mapping, plat::kNoHandle);

  // A view that cannot reach past the signature, or that does not start with it, is refused.
  EXPECT_EQ(MapSignedView(mapping, plat::kMapAllAccess, 0, 16), nullptr);
  EXPECT_EQ(MapSignedView(mapping, plat::kMapAllAccess, 1, 0), nullptr);

  // The default view starts at the beginning of the file, and the pointer returned is 16 bytes in,
  // past the signature.
  auto* payload = static_cast<char*>(MapSignedView(mapping, plat::kMapAllAccess));
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(std::string(payload, 7), "payload");
  EXPECT_EQ(std::string(payload - 16, 16), kSignature);
  payload[0] = 'P';
  // Unmapping from the payload pointer removes the whole view, signature included.
  UnmapSignedView(payload);
  // The view that began 16 bytes before the payload is gone.
  EXPECT_FALSE(plat::UnmapViewOfFile(payload - 16));

  // A 17-byte view reaches one payload byte and shows the write made through the first view.
  char* part = static_cast<char*>(MapSignedView(mapping, plat::kMapRead, 0, 17));
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part[0], 'P');
  UnmapSignedView(part);
  // A null pointer is accepted.
  UnmapSignedView(nullptr);
  plat::CloseHandle(mapping);
  plat::CloseHandle(file);
  // The write through the read-write view reached the file.
  EXPECT_EQ(test::ReadHostFile(folder_.Path() + "/SPOOL/VIEW"), kSignature + "Payload");
}

TEST(LeafNameTest, NameAndExtensionWithoutDriveOrFolder) {
  const std::uint32_t codePage = plat::SystemCodePage();
  struct Case {
    std::uint32_t codePage;
    std::string path;
    std::string leaf;
  };
  // The leaf is what follows the last backslash, slash or drive colon; a trailing separator or an
  // empty path gives an empty leaf, and dots in folders and names are kept.
  const Case cases[] = {
      {65001, "C:\\DIR\\FILE.TXT", "FILE.TXT"},
      {65001, "D:\\A/B\\NAME", "NAME"},
      {65001, "D:\\DIR.X\\NAME", "NAME"},
      {65001, "D:\\DIR\\a.b.c", "a.b.c"},
      {65001, "D:FILE.EXT", "FILE.EXT"},
      {65001, "/var/spool/kvt/DSP0A1B.TMP", "DSP0A1B.TMP"},
      {65001, "D:\\DIR\\", ""},
      {65001, "", ""},
      // 0x95 0x5C is one Shift-JIS character; in UTF-8 the 0x5C is a separator.
      {932, "C:\\DIR\\\x95\x5C.TXT", "\x95\x5C.TXT"},
      {65001, "C:\\DIR\\\x95\x5C.TXT", ".TXT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The code page decides whether 0x5C after a lead byte is a separator; the original is
    // restored after the loop.
    plat::SetSystemCodePage(c.codePage);
    char out[plat::kMaxPath];
    ASSERT_TRUE(BuildLeafName(out, sizeof(out), c.path.c_str()));
    EXPECT_EQ(std::string(out), c.leaf);
  }
  plat::SetSystemCodePage(codePage);
}

TEST(LeafNameTest, ResultMustFitTheCallersBuffer) {
  char field[40];  // the page header's settings-name field
  const std::string fits = "D:\\SPOOL\\" + std::string(35, 's') + ".SET";  // 39 characters
  // 39 characters and the NUL fill the 40-byte field exactly.
  ASSERT_TRUE(BuildLeafName(field, sizeof(field), fits.c_str()));
  EXPECT_EQ(std::string(field), std::string(35, 's') + ".SET");

  std::memset(field, '#', sizeof(field));
  const std::string tooLong = "D:\\SPOOL\\" + std::string(36, 's') + ".SET";  // 40 characters
  // 40 characters do not fit, and the buffer is left untouched; a null path is refused as well.
  EXPECT_FALSE(BuildLeafName(field, sizeof(field), tooLong.c_str()));
  EXPECT_EQ(std::string(field, sizeof(field)), std::string(40, '#'));
  EXPECT_FALSE(BuildLeafName(field, sizeof(field), nullptr));
}

TEST(JoinPathTest, FolderSeparatorName) {
  struct Case {
    const char* folder;
    const char* name;
    const char* joined;
  };
  // In every case a backslash goes between folder and name, even after a trailing one or with an
  // empty folder.
  const Case cases[] = {
      {"D:\\SPOOL", "DSP0001.TMP", "D:\\SPOOL\\DSP0001.TMP"},
      {"D:", "PRN.INI", "D:\\PRN.INI"},
      {"D:\\SPOOL\\", "X", "D:\\SPOOL\\\\X"},
      {"", "X", "\\X"},
  };
  for (const Case& c : cases) {
    char out[plat::kMaxPath];
    ASSERT_TRUE(JoinPath(out, sizeof(out), c.folder, c.name));
    EXPECT_STREQ(out, c.joined);
  }
}

TEST(JoinPathTest, ResultMustFit260Bytes) {
  const std::string folder(200, 'f');
  char out[400];
  std::memset(out, '#', sizeof(out));
  // 200 + 1 + 58 = 259 characters, and the NUL makes 260 bytes.
  ASSERT_TRUE(JoinPath(out, sizeof(out), folder.c_str(), std::string(58, 'n').c_str()));
  EXPECT_EQ(std::strlen(out), 259u);

  std::memset(out, '#', sizeof(out));
  // One more name character makes 261, which is refused though the buffer holds 400; a 20-byte
  // buffer is refused too, and neither failure writes to out.
  EXPECT_FALSE(JoinPath(out, sizeof(out), folder.c_str(), std::string(59, 'n').c_str()));
  EXPECT_FALSE(JoinPath(out, 20, "D:\\SPOOL", "DSP0001.TMP"));
  EXPECT_EQ(std::string(out, sizeof(out)), std::string(400, '#'));
}

TEST(ReleaseTest, BlocksAreZeroFilledAndReleasesAlwaysSucceed) {
  // The block comes back zero-filled.
  auto* block = static_cast<unsigned char*>(AllocateBlock(4096));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::count(block, block + 4096, 0), 4096);
  EXPECT_TRUE(ReleaseBlock(block));
  // Releasing a null block reports success, and releasing a null module returns without error.
  EXPECT_TRUE(ReleaseBlock(nullptr));
  ReleaseModule(nullptr);
}

}  // namespace
}  // namespace kvt
