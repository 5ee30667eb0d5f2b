// The job-language hook with the substitute kvtjoblang: its lines reach the job's output
// channel; the module is loaded for each call only, sees a ModelData copy that lives for that
// call, and a missing module, entry or resource behaves as documented.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "despool/driver_folder.h"
#include "despool/hooks.h"
#include "despool/settings_body.h"
#include "kvt/output_channel.h"
#include "platform/files.h"
#include "platform/sync.h"

namespace kvt {
namespace {

using test::DriverFolder;
using test::LogLines;
using test::ScopedEnvironment;
using test::SettingsBody;

constexpr std::uint32_t kJobId = 42;

class JobLanguageHookTest : public ::testing::Test {
 protected:
  void UseDriver(const std::map<std::string, std::string>& modules) {
    log_.reset();
    driver_.reset();  // one driver folder at a time holds drive D
    driver_ = std::make_unique<DriverFolder>(modules);
    logPath_ = driver_->Root() + "/joblang.log";
    log_ = std::make_unique<ScopedEnvironment>("KVT_JL_LOG", logPath_.c_str());
    job_ = driver_->NewJob();
    job_->jobId = kJobId;
    std::strcpy(job_->jobDetails.documentName, "Q3 \"final\"\n@KVT JOB END");
    const SettingsBody settings = SettingsBody().U16(body::kModelId, 1).U16(body::kCopies, 2);
    std::memcpy(job_->documentSettings, settings.data(), sizeof job_->documentSettings);
  }

  // An output channel on a file, as the replay worker opens it.
  void OpenChannel() {
    spoolMutex_ = plat::CreateMutex(OUTPUT_SPOOL_MUTEX_NAME, false);
    outputPath_ = driver_->Root() + "/output.prn";
    output_ = plat::OpenFile(outputPath_.c_str(), plat::kGenericWrite, plat::kShareRead,
                             plat::Disposition::CreateAlways);
    OutputRequest request{};
    request.requestFlags = OUTPUT_REQUEST_FILE;
    request.targetHandle = output_;
    ASSERT_EQ(static_cast<std::int16_t>(KVOUTStartPrinter(&request, &job_->outputChannel)), 1);
  }

  // Closes the channel and returns what reached the file.
  std::string CloseChannel() {
    job_->outputChannel->table.outClose(job_->outputChannel);
    job_->outputChannel = nullptr;
    plat::CloseHandle(output_);
    plat::CloseHandle(spoolMutex_);
    return test::ReadHostFile(outputPath_).value_or("");
  }

  // Both calls, as the worker makes them, with modelData looked at after each.
  void RunBothCalls(std::uint32_t totalPages) {
    RunJobLanguageHook(*job_, true);
    EXPECT_EQ(job_->jobDetails.modelData, nullptr);
    job_->jobDetails.totalPages = totalPages;
    RunJobLanguageHook(*job_, false);
    EXPECT_EQ(job_->jobDetails.modelData, nullptr);
  }

  std::vector<std::string> Log() const { return LogLines(logPath_); }

  std::unique_ptr<DriverFolder> driver_;
  std::string logPath_;
  std::unique_ptr<ScopedEnvironment> log_;
  std::unique_ptr<DespoolJob> job_;
  plat::Handle spoolMutex_ = plat::kNoHandle;
  plat::Handle output_ = plat::kInvalidHandle;
  std::string outputPath_;
};

TEST_F(JobLanguageHookTest, StartAndEndLinesFramePagesInTheChannel) {
  UseDriver(test::kSubstituteModules);
  OpenChannel();
  RunJobLanguageHook(*job_, true);
  EXPECT_EQ(job_->jobDetails.modelData, nullptr);
  EXPECT_EQ(job_->jobDetails.channel, job_->outputChannel);
  EXPECT_EQ(job_->jobDetails.settings, job_->documentSettings);
  EXPECT_EQ(job_->jobDetails.jobId, kJobId);
  job_->outputChannel->table.outWriteString(job_->outputChannel, "<pages>\n");
  job_->jobDetails.totalPages = 6;
  RunJobLanguageHook(*job_, false);
  EXPECT_EQ(job_->jobDetails.modelData, nullptr);

  // The quote and the line feed of the document's name cannot forge a line.
  EXPECT_EQ(CloseChannel(),
            "@KVT JOB-LANGUAGE 1\n"
            "@KVT JOB START ID=42 DOCUMENT=\"Q3 ?final??@KVT JOB END\" USER=\"\" COPIES=2 "
            "RESOLUTION=600x600\n"
            "<pages>\n"
            "@KVT JOB END ID=42 PAGES=6\n");
  // Loaded for each call only, each time with its own copy of the model's data.
  EXPECT_EQ(Log(), (std::vector<std::string>{"loaded", "start 42 model=600x600", "unloaded",
                                             "loaded", "end 42 pages=6 model=600x600",
                                             "unloaded"}));
  EXPECT_TRUE(driver_->Notices().empty());
}

TEST_F(JobLanguageHookTest, MissingEndEntryIsSkippedSilently) {
  UseDriver({{"QjbGenModule", "kvt_start_only_job_language"}, {"SplResourceModule", "kvtres"}});
  RunBothCalls(3);
  EXPECT_EQ(Log(), (std::vector<std::string>{"loaded", "start 42 model=600x600", "unloaded",
                                             "loaded", "unloaded"}));
  EXPECT_TRUE(driver_->Notices().empty());
}

TEST_F(JobLanguageHookTest, WithoutItsModuleOrTheModelData) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> modules;
    std::uint16_t model;
    std::vector<int> notices;  // per job: one for each of the two calls
  };
  const Case cases[] = {
      {"no job-language module: nothing, and no notice", {{"SplResourceModule", "kvtres"}}, 1, {}},
      {"no resource module", {{"QjbGenModule", "kvtjoblang"}}, 1, {505, 505}},
      {"no data for the model", test::kSubstituteModules, 9, {505, 505}},
  };
  UseDriver(test::kSubstituteModules);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    driver_->NameModules(c.modules);
    std::filesystem::remove(logPath_);
    job_->documentSettings[body::kModelId] = static_cast<unsigned char>(c.model);
    RunBothCalls(1);
    for (const std::string& line : Log()) {
      EXPECT_TRUE(line == "loaded" || line == "unloaded") << "the module was called: " << line;
    }
    EXPECT_EQ(driver_->NextNotices(c.notices.size()), c.notices);
  }
  EXPECT_TRUE(driver_->Notices().empty()) << "a notice too many";
}

}  // namespace
}  // namespace kvt
