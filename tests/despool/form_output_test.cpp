// Form output: settings that ask for it have the form module (the substitute kvtform) prepare
// a form file, and the job's output goes into that file from the offset in its first four
// bytes; set up once per job; every failure leaves the job's output as it was. And the form
// module told of an aborted job.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "common/byte_order.h"
#include "despool/driver_folder.h"
#include "despool/hooks.h"
#include "despool/layout.h"
#include "despool/settings_body.h"
#include "modules/module_support.h"
#include "platform/files.h"

namespace kvt {
namespace {

using test::DriverFolder;
using test::LogLines;
using test::ScopedEnvironment;
using test::SettingsBody;

// Only compared after the call, to see whether the job's output was replaced.
constexpr plat::Handle kCallersHandle = 0x1234;  // never used: it only has to stay put
constexpr std::uint16_t kFormOutput = 2;

// Paper 9 on model 1, collate requested, and layout selector 1 with its valid bit (two pages per
// sheet). Asks for form output, with the offset written to kFormValue.
SettingsBody FormSettings(std::uint32_t offset) {
  return SettingsBody()
      .U16(body::kModelId, 1)
      .U16(body::kFirstPaperCode, 9)
      .U16(body::kSecondPaperCode, 9)
      .U16(body::kCollateRequest, 1)
      .U8(body::kLayoutBits, body::kLayoutSelectorValidBit)
      .U16(body::kLayoutSelector, 1)
      .U16(body::kFormOutput, kFormOutput)
      .U32(body::kFormValue, offset);
}

class FormOutputTest : public ::testing::Test {
 protected:
  FormOutputTest() { std::filesystem::create_directory(formFolder_); }

  // A job as the settings leave it before the layout step: copies taken, reverse order on.
  std::unique_ptr<DespoolJob> NewJob() {
    auto job = driver_->NewJob();
    std::strcpy(job->jobDetails.documentName, "Quarterly report");
    job->outputHandle = kCallersHandle;
    job->copies = 3;
    job->SetFlags(JobFlag::ReverseOrder);
    return job;
  }

  std::vector<std::string> FormLog() const { return LogLines(logPath_); }

  // Members are initialised in declaration order, so driver_ must come first for Root(). The two
  // strings must come before the ScopedEnvironment members that take their c_str().
  const std::unique_ptr<DriverFolder> driver_ = std::make_unique<DriverFolder>();
  const std::string formFolder_ = driver_->Root() + "/FORMS";
  const std::string logPath_ = driver_->Root() + "/form.log";
  ScopedEnvironment folder_{"KVT_FORM_FOLDER", formFolder_.c_str()};
  ScopedEnvironment log_{"KVT_FORM_LOG", logPath_.c_str()};
  // A null value leaves KVT_FORM_MODE unset, so the form module runs its ordinary path.
  ScopedEnvironment mode_{"KVT_FORM_MODE", nullptr};
};

TEST_F(FormOutputTest, OutputGoesIntoTheFormFileFromItsOffset) {
  for (const std::uint32_t offset : {16u, 0u}) {
    SCOPED_TRACE(testing::Message() << "offset " << offset);
    // Clears the log so each offset sees only its own three lines.
    std::filesystem::remove(logPath_);
    auto job = NewJob();
    const SettingsBody settings = FormSettings(offset);
    const std::uint32_t handlesBefore = plat::OpenHandleCount();
    ASSERT_TRUE(ApplySettingsLayout(*job, settings.data(), true));

    // Form output turns off collation and reverse order and drops copies to 1. The pages-per-sheet
    // value from the layout is still taken.
    EXPECT_TRUE(job->HasFlag(JobFlag::FormOutput));
    EXPECT_FALSE(job->HasFlag(JobFlag::Collate));
    EXPECT_FALSE(job->HasFlag(JobFlag::ReverseOrder));
    EXPECT_EQ(job->copies, 1u);
    EXPECT_EQ(job->pagesPerSheet, 2u);
    ASSERT_NE(job->outputHandle, kCallersHandle);
    std::uint32_t written = 0;
    ASSERT_TRUE(plat::WriteFile(job->outputHandle, "PAGE", 4, &written));
    plat::CloseHandle(job->outputHandle);
    // Once the form handle is closed, the count is back, so setup left no other handle open.
    EXPECT_EQ(plat::OpenHandleCount(), handlesBefore);

    const std::string path = job->formFilePath;
    EXPECT_EQ(path.rfind(formFolder_ + "/FRM", 0), 0u) << path;
    EXPECT_EQ(std::filesystem::status(path).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << "a form file holds the job's pages";
    const std::string bytes = test::ReadHostFile(path).value_or("");
    // Offset 0 is checked too: "PAGE" then overwrites the four offset bytes themselves, which is
    // why the header is read back only for offsets of 4 or more.
    ASSERT_GE(bytes.size(), offset + 4);
    EXPECT_EQ(bytes.substr(offset, 4), "PAGE");
    if (offset >= 4) {
      EXPECT_EQ(LoadLe32(reinterpret_cast<const unsigned char*>(bytes.data())), offset);
    }

    // The module was handed the layout that the body makes, and the document's name.
    FormLayout layout{};
    // Rebuilt from the same body to compare with the hex layout the module logged.
    ASSERT_TRUE(BuildFormLayout(*job, &layout, settings.data()));
    EXPECT_EQ(FormLog(), (std::vector<std::string>{
                             "loaded",
                             "prepare value=" + std::to_string(offset) +
                                 " document=Quarterly report path=" + path +
                                 " layout=" + modules::Hex(&layout, sizeof layout),
                             "unloaded"}));
  }
  EXPECT_TRUE(driver_->Notices().empty());
}

TEST_F(FormOutputTest, SetUpOncePerJob) {
  auto job = NewJob();
  ASSERT_TRUE(ApplySettingsLayout(*job, FormSettings(8).data(), true));
  const plat::Handle form = job->outputHandle;
  const std::string path = job->formFilePath;
  // The second call has offset 32. The handle, path and copies stay those of the first setup.
  EXPECT_TRUE(ApplySettingsLayout(*job, FormSettings(32).data(), false));
  EXPECT_EQ(job->outputHandle, form);
  EXPECT_EQ(job->formFilePath, path);
  EXPECT_EQ(job->copies, 1u);
  EXPECT_FALSE(job->HasFlag(JobFlag::Collate));
  EXPECT_EQ(FormLog().size(), 3u) << "the form module was called again";
  plat::CloseHandle(form);
}

// Once the first page is indexed, the worker writes to the job's output: a settings change
// asking for form output then must not move it.
TEST_F(FormOutputTest, NotSetUpOnceThePagesAreBeingPrinted) {
  auto job = NewJob();
  const std::string indexPath = driver_->Root() + "/index.tmp";
  job->indexFile = plat::OpenFile(indexPath.c_str(), plat::kGenericRead | plat::kGenericWrite,
                                  plat::kShareRead, plat::Disposition::CreateAlways);
  ASSERT_TRUE(IsOpenFile(job->indexFile));
  // The call still succeeds, but with the index file open the caller's handle and flags stay
  // untouched.
  EXPECT_TRUE(ApplySettingsLayout(*job, FormSettings(8).data(), false));
  EXPECT_EQ(job->outputHandle, kCallersHandle);
  EXPECT_FALSE(job->HasFlag(JobFlag::FormOutput));
  EXPECT_TRUE(job->HasFlag(JobFlag::ReverseOrder));
  EXPECT_TRUE(FormLog().empty()) << "the form module was called";
  plat::CloseHandle(job->indexFile);
  // The job no longer refers to the handle just closed.
  job->indexFile = plat::kNoHandle;
}

TEST_F(FormOutputTest, FailureLeavesTheJobsOutputAsItWas) {
  struct Case {
    const char* what;
    const char* mode;          // KVT_FORM_MODE, or null
    const char* formModule;    // the INI's Form3Module, or null for none
    bool resourceModule;       // whether the INI names one
    int notice;
  };
  // Refusal by the module raises 508. Every other failure, including a form module lacking entry
  // 10, raises 505.
  const Case cases[] = {
      {"the module refuses the layout", "refuse", "kvtform", true, 508},
      {"a form file shorter than its offset", "short", "kvtform", true, 505},
      {"a form file that is not there", "missing", "kvtform", true, 505},
      {"a path without its terminator", "unterminated", "kvtform", true, 505},
      {"no form module", nullptr, nullptr, true, 505},
      {"a form module without entry 10", nullptr, "kvtres", true, 505},
      {"no resource module for the papers", nullptr, "kvtform", false, 505},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string> modules;
    if (c.formModule != nullptr) modules["Form3Module"] = c.formModule;
    if (c.resourceModule) modules["SplResourceModule"] = "kvtres";
    driver_->NameModules(modules);
    ScopedEnvironment mode("KVT_FORM_MODE", c.mode);
    auto job = NewJob();
    const std::uint32_t handlesBefore = plat::OpenHandleCount();

    EXPECT_FALSE(ApplySettingsLayout(*job, FormSettings(16).data(), true));
    EXPECT_EQ(driver_->NextNotices(1), std::vector<int>{c.notice});
    EXPECT_EQ(job->outputHandle, kCallersHandle);
    EXPECT_EQ(job->copies, 3u);
    EXPECT_TRUE(job->HasFlag(JobFlag::Collate));
    EXPECT_TRUE(job->HasFlag(JobFlag::ReverseOrder));
    EXPECT_FALSE(job->HasFlag(JobFlag::FormOutput));
    EXPECT_STREQ(job->formFilePath, "");
    // The layout still applies even though form output failed.
    EXPECT_EQ(job->pagesPerSheet, 2u) << "the layout is taken all the same";
    EXPECT_EQ(plat::OpenHandleCount(), handlesBefore);
  }
  EXPECT_TRUE(driver_->Notices().empty()) << "a notice too many";
}

TEST_F(FormOutputTest, AbortTellsTheFormModuleOnlyWithFormOutput) {
  auto plain = NewJob();
  NotifyFormAbort(*plain);
  EXPECT_TRUE(FormLog().empty()) << "the form module was loaded";

  auto job = NewJob();
  ASSERT_TRUE(ApplySettingsLayout(*job, FormSettings(4).data(), true));
  // The log is cleared after setup, so only the abort's lines remain.
  plat::CloseHandle(job->outputHandle);
  std::filesystem::remove(logPath_);
  NotifyFormAbort(*job);
  EXPECT_EQ(FormLog(), (std::vector<std::string>{
                           "loaded", std::string("abort value=0 path=") + job->formFilePath,
                           "unloaded"}));
  EXPECT_TRUE(driver_->Notices().empty());
}

}  // namespace
}  // namespace kvt
