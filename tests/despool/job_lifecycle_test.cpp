// The start and the close of a despool job: the record a start makes, the clean-up walks of the
// close over what the page indexes list (keep-files included), and the exported entries with a
// null job.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "common/despooler_entries.h"
#include "despool/despool_job_fixture.h"
#include "despool/job_lifecycle.h"
#include "despool/page_index.h"
#include "despool/page_index_records.h"
#include "platform/files.h"
#include "platform/module.h"

namespace kvt {
namespace {

using test::BodyOptions;

// Fixture helpers for the close tests: page pieces whose header names a settings piece, and an
// index file that holds only the signature and the records a case gives.
class JobLifecycleTest : public test::DespoolJobTest {
 protected:
  // A page piece whose header names a settings piece (an exact 40-byte field).
  void WritePageNaming(const std::string& name, const std::string& settingsField) {
    // All header bytes outside the settings name stay zero, so a name shorter than the field is
    // followed by zeros.
    std::string header(kPageHeaderSize, '\0');
    header.replace(header::kSettingsName, settingsField.size(), settingsField);
    Write("SPOOL/" + name, header + "data");
  }
  // An index file in the spool folder with the given records, opened as the job holds it.
  plat::Handle WriteIndex(const std::string& records) {
    // The index begins with the same 16-character signature that a new job's page header image
    // holds. It is opened for reading and writing with no sharing, the way the job holds its
    // index.
    Write("SPOOL/IDX", "ORVELPrintDriver" + records);
    return plat::OpenFile(SpoolPath("IDX").c_str(), plat::kGenericRead | plat::kGenericWrite,
                          plat::kShareNone, plat::Disposition::OpenExisting);
  }
};

TEST_F(JobLifecycleTest, StartMakesAnEmptyJob) {
  // Each pair is a start mode and the output mode it should give: 0x80000002 gives 2 and
  // 0x80000001 gives 1, so the high bit does not reach the output mode.
  const std::pair<std::uint32_t, std::uint32_t> modes[] = {
      {1, 1}, {2, 2}, {0x80000002u, 2}, {0x80000001u, 1}};
  for (const auto& [mode, outputMode] : modes) {
    DespoolJob* job = StartDoc(42, 9, mode);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->outputHandle, 42u);
    EXPECT_EQ(job->jobId, 9u);
    EXPECT_EQ(job->outputMode, outputMode) << mode;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(job->pageHeaderImage), 16),
              "ORVELPrintDriver");
    EXPECT_EQ(job->spoolFolder[0], '\0');
    EXPECT_EQ(job->flags.load(), 0u);
    EXPECT_NE(job->indexAppended, plat::kNoHandle);
    CloseJob(job);
  }
}

TEST_F(JobLifecycleTest, CloseWithoutSettingsOrPagesDeletesNothing) {
  WriteSettings("S1", {});
  WritePage("P1");
  const std::uint32_t handles = plat::OpenHandleCount();
  CloseJob(job_);
  job_ = nullptr;
  // S1 and P1 are only written into the folder and never given to the job, so no index lists them
  // and the close keeps both.
  EXPECT_EQ(Files(), (std::set<std::string>{"S1", "P1"}));
  EXPECT_LT(plat::OpenHandleCount(), handles);  // the wake-up event is gone with the job
}

TEST_F(JobLifecycleTest, CleanUpWalkDeletesWhatTheIndexLists) {
  struct Case {
    const char* label;
    std::string records;
    bool keepFiles;
    bool intact;
    std::set<std::string> left;
  };
  using namespace std::string_literals;
  // The spool folder's full contents before any walk; a case that deletes nothing leaves exactly
  // this set.
  const std::set<std::string> everything = {"IDX", "P1", "P2", "P3", "S1", "S2"};
  const Case cases[] = {
      {"pages, blanks and copies", "\1P1\0\1P2\0\xFF\1\0\5\2\0\0\0\xFF\xFE"s, false, true,
       {"IDX", "P3", "S2"}},
      {"keep files", "\1P1\0\1P2\0\xFF\xFE"s, true, true, everything},
      {"a missing piece is skipped", "\1PX\0\xFF\1P3\0\xFF"s, false, true,
       {"IDX", "P1", "P2", "S1"}},
      {"a damaged byte", "\1P1\0\xFF\3\1P3\0\xFF"s, false, false, {"IDX", "P2"}},
      {"an unterminated name", "\1P1\0\xFF\1P2"s, false, false, {"IDX", "P2", "P3", "S2"}},
      {"a header naming a file outside", "\1P3\0\xFF"s, false, false,
       {"IDX", "P1", "P2", "S1", "S2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Resetting the fixture gives each case a fresh spool folder and job, so files deleted by one
    // case cannot change the next.
    TearDown();
    SetUp();
    std::strcpy(job_->spoolFolder, "D:\\SPOOL");
    if (c.keepFiles) job_->SetFlags(JobFlag::KeepFiles);
    WritePageNaming("P1", "S1");
    WritePageNaming("P2", "S1");
    // Only the case whose label starts with "a header" points P3's settings field at "..\OUT", one
    // level above the spool folder; the walk then reports the index as not intact.
    WritePageNaming("P3", std::string(c.label).starts_with("a header") ? "..\\OUT" : "S2");
    WriteSettings("S1", {});
    WriteSettings("S2", {});
    Write("OUT", "not the job's");  // D:\OUT, beside the spool folder
    const plat::Handle index = WriteIndex(c.records);
    ASSERT_NE(index, plat::kInvalidHandle);
    // CleanUpIndex returns whether the whole index could be read; the expected files show what was
    // deleted before any stop.
    EXPECT_EQ(CleanUpIndex(*job_, index), c.intact);
    plat::CloseHandle(index);
    EXPECT_EQ(Files(), c.left);
    // In every case, including the one whose header names it, D:\OUT outside the spool folder must
    // survive.
    EXPECT_TRUE(std::filesystem::exists(Root() + "/OUT"));
  }
}

TEST_F(JobLifecycleTest, CloseDeletesBothIndexesAndWhatTheyList) {
  for (bool keepFiles : {false, true}) {
    SCOPED_TRACE(keepFiles);
    TearDown();
    SetUp();
    WithoutPrinting();
    BodyOptions reverse;
    reverse.reverse = true;
    // Settings given with reverse order set, so P1 and P2 are recorded while that flag is on.
    ASSERT_TRUE(GiveSettings("S1", reverse, 17));
    ASSERT_TRUE(GivePages({"P1", "P2"}));
    job_->ClearFlags(JobFlag::ReverseOrder);  // later pages go to the first index
    ASSERT_TRUE(GivePages({"P3"}));
    WritePage("P4");
    // P4 is started but never ended, so the close must also handle a page that is still open.
    ASSERT_TRUE(StartPage(*job_, SpoolPath("P4").c_str()));  // never ended
    if (keepFiles) job_->SetFlags(JobFlag::KeepFiles);
    const std::set<std::string> before = Files();
    ASSERT_EQ(before.size(), 7u);  // S1, P1-P4 and the two indexes
    CloseJob(job_);
    job_ = nullptr;
    // Without keep-files, all seven files go, both indexes and the unended P4 included; with it,
    // the folder is unchanged.
    EXPECT_EQ(Files(), keepFiles ? before : std::set<std::string>{});
  }
}

TEST_F(JobLifecycleTest, ExportedEntriesAcceptANullJob) {
  const plat::Module library = plat::LoadModule(KVT_BIN_DIR "/kvtdespool.so");
  ASSERT_NE(library, nullptr);
  auto entry = [library](const char* name) { return plat::FindEntry(library, name); };
  // Preset to 7 so that a write with a null job that touched the count would show up below.
  std::uint32_t taken = 7;
  const char data[] = "x";
  EXPECT_EQ(reinterpret_cast<DrvSplSetDevmodeEntry>(entry("DrvSplSetDevmode"))(
                nullptr, "D:\\SPOOL\\S1", 17), 0u);
  EXPECT_EQ(reinterpret_cast<DrvSplWritePrinterEntry>(entry("DrvSplWritePrinter"))(
                nullptr, data, 1, &taken), 0u);
  EXPECT_EQ(taken, 7u);
  EXPECT_EQ(reinterpret_cast<DrvSplStartPageEntry>(entry("DrvSplStartPage"))(nullptr, "P"), 0u);
  EXPECT_EQ(reinterpret_cast<DrvSplEndPageEntry>(entry("DrvSplEndPage"))(nullptr), 0u);
  reinterpret_cast<DrvSplEndDocEntry>(entry("DrvSplEndDoc"))(nullptr);
  reinterpret_cast<DrvSplAbortEntry>(entry("DrvSplAbort"))(nullptr);
  reinterpret_cast<DrvSplCloseEntry>(entry("DrvSplClose"))(nullptr);

  // A job started through the library takes null paths and records without harm.
  void* job = reinterpret_cast<DrvSplStartDocEntry>(entry("DrvSplStartDoc"))(0, 1, 2);
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(reinterpret_cast<DrvSplSetDevmodeEntry>(entry("DrvSplSetDevmode"))(job, nullptr, 17),
            0u);
  EXPECT_EQ(reinterpret_cast<DrvSplWritePrinterEntry>(entry("DrvSplWritePrinter"))(
                job, nullptr, 1204, &taken), 0u);
  EXPECT_EQ(reinterpret_cast<DrvSplStartPageEntry>(entry("DrvSplStartPage"))(job, nullptr), 0u);
  reinterpret_cast<DrvSplEndDocEntry>(entry("DrvSplEndDoc"))(job);
  reinterpret_cast<DrvSplCloseEntry>(entry("DrvSplClose"))(job);
  plat::UnloadModule(library);
}

}  // namespace
}  // namespace kvt
