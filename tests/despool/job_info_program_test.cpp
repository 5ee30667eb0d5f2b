// The banner and job-information hand-off: the model name and the parameter text, then the
// whole hand-off with a scripted status monitor (K_STAT32.DLL in a driver folder on drive D)
// and the substitute banner program kvtbanner, which records what it received.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/test_helpers.h"
#include "despool/driver_folder.h"
#include "despool/job_info_program.h"
#include "despool/job_lifecycle.h"
#include "kvt/status_monitor.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;
using test::DriverFolder;
using test::LineFifo;
using test::LogLines;
using test::ScopedEnvironment;
using Lines = std::vector<std::string>;

const std::string kBanner = std::string(KVT_BIN_DIR) + "/kvtbanner";
const std::string kRecordSize = std::to_string(sizeof(StatusMonitorProgramInfo));

TEST(ModelName, IsTheSecondWordCutTo259Characters) {
  const std::string longWord(300, 'm');
  struct Case {
    std::string driverName;
    std::string model;
  } const cases[] = {
      {"Vantra LX 1200", "LX"},
      {"Vantra LX", "LX"},
      {"Vantra", ""},
      {" Vantra LX", "Vantra"},
      {"Vantra  LX", ""},  // words are separated by single spaces
      {"Vantra " + longWord + " 1200", longWord.substr(0, 259)},
  };
  for (const Case& c : cases) EXPECT_EQ(ModelName(c.driverName), c.model) << c.driverName;
}

std::string ParameterText(const std::string& printer, const std::string& driver,
                          const std::string& port, const std::string& model,
                          const std::string& machine, const std::string& user,
                          const std::string& document, const std::string& jobId) {
  return "/P \"" + printer + "\"\n/D \"" + driver + "\"\n/O \"" + port + "\"\n/M \"" + model +
         "\"\n/BE\n/BH \"" + machine + "\"\n/BU \"" + user + "\"\n/BD \"" + document +
         "\"\n/BI \"" + jobId + "\"\n";
}

TEST(JobInfoParameters, EmptyFieldsGiveEmptyQuotesAndLongOnesAreCutAt1024Bytes) {
  auto job = std::make_unique<DespoolJob>();
  char text[4096];
  std::size_t length = FormatJobInfoParameters(*job, text, sizeof text);
  EXPECT_EQ(std::string(text, length), ParameterText("", "", "", "", "", "", "", "0"));
  EXPECT_EQ(text[length], '\0');

  // Every field full: far more than the formatter gives.
  const std::string full(259, 'x');
  for (char* field : {job->jobDetails.printerName, job->jobDetails.portName,
                      job->jobDetails.machineName, job->jobDetails.userName,
                      job->jobDetails.documentName}) {
    std::memcpy(field, full.c_str(), full.size() + 1);
  }
  const std::string driver = "D " + std::string(257, 'd');
  std::memcpy(job->jobDetails.driverName, driver.c_str(), driver.size() + 1);
  job->jobId = 0xFFFFFFFFu;
  length = FormatJobInfoParameters(*job, text, sizeof text);
  const std::string whole =
      ParameterText(full, driver, full, driver.substr(2), full, full, full, "4294967295");
  ASSERT_EQ(length, kParameterTextLimit - 1);
  EXPECT_EQ(std::string(text, length), whole.substr(0, length));
  EXPECT_EQ(text[length], '\0');
}

// Names come from the submitting user: one with a quote and a line feed must not add lines.
TEST(JobInfoParameters, QuotesAndControlCharactersInValuesBecomeQuestionMarks) {
  auto job = std::make_unique<DespoolJob>();
  std::strcpy(job->jobDetails.documentName, "Q3\"\n/BI \"7");
  std::strcpy(job->jobDetails.userName, "ann\tlee\x7F");
  job->jobId = 12;
  char text[4096];
  const std::size_t length = FormatJobInfoParameters(*job, text, sizeof text);
  EXPECT_EQ(std::string(text, length),
            ParameterText("", "", "", "", "", "ann?lee?", "Q3?" "?/BI ?7", "12"));
}

class JobInfoProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_ = std::make_unique<DriverFolder>(std::map<std::string, std::string>{});
    // The banner program reads its parameter file on drive D too.
    drives_ = std::make_unique<ScopedEnvironment>("KVT_DRIVES", ("D=" + Root()).c_str());
    recordFolder_ = Root() + "/record";
    fs::create_directories(recordFolder_);
    done_ = std::make_unique<LineFifo>(recordFolder_ + "/done");
    record_ = std::make_unique<ScopedEnvironment>("KVT_BANNER_RECORD", recordFolder_.c_str());
    log_ = std::make_unique<ScopedEnvironment>("KVT_SMON_LOG", (Root() + "/smon.log").c_str());
    job_ = driver_->NewJob();
    JobDetails& details = job_->jobDetails;
    std::strcpy(details.printerName, "Office Laser");
    std::strcpy(details.driverName, "Vantra LX 1200");
    std::strcpy(details.portName, "LPT1:");
    std::strcpy(details.machineName, "\\\\DESK7");
    std::strcpy(details.userName, "ann");
    std::strcpy(details.documentName, "Q3 report");
    job_->jobId = 0xFFFFFFFFu;
  }

  const std::string& Root() const { return driver_->Root(); }

  // Makes the driver folder `folder` on drive D with the scripted status monitor, links
  // `program` there under `name`, and makes it the job's driver folder.
  void UseDriverFolder(const std::string& folder, const std::string& name = "kvtbanner",
                       const std::string& program = kBanner, bool withMonitor = true) {
    const std::string host = Root() + "/" + folder;
    fs::create_directories(host);
    if (withMonitor && !fs::exists(host + "/" STATUS_MONITOR_LIBRARY)) {
      fs::create_symlink(KVT_TEST_STATUS_MONITOR, host + "/" STATUS_MONITOR_LIBRARY);
    }
    if (!name.empty()) fs::create_symlink(program, host + "/" + name);
    const std::string directory = "D:\\" + folder + "\\";
    std::memcpy(job_->driverDirectory, directory.c_str(), directory.size() + 1);
  }

  static void Answer(const std::string& answer) {
    setenv("KVT_TEST_SMON_ANSWER", answer.c_str(), 1);
  }

  std::set<std::string> SpoolFiles() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(Root() + "/SPOOL")) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // Waits until the banner program has recorded what it received.
  void AwaitBanner() { ASSERT_TRUE(done_->NextLines(1).has_value()) << "the banner never ran"; }

  Lines MonitorLog() {
    const std::string path = Root() + "/smon.log";
    Lines lines = LogLines(path);
    fs::remove(path);
    return lines;
  }

  std::unique_ptr<DriverFolder> driver_;
  std::unique_ptr<ScopedEnvironment> drives_;
  std::string recordFolder_;
  std::unique_ptr<LineFifo> done_;
  std::unique_ptr<ScopedEnvironment> record_;
  std::unique_ptr<ScopedEnvironment> log_;
  ScopedEnvironment answer_{"KVT_TEST_SMON_ANSWER", "kvtbanner"};
  std::unique_ptr<DespoolJob> job_;
};

TEST_F(JobInfoProgramTest, BannerProgramGetsTheParameterFileByteForByte) {
  // A blank in the driver folder's path still names one program.
  for (const std::string folder : {"DRV", "PRINTER DRIVERS"}) {
    SCOPED_TRACE(folder);
    UseDriverFolder(folder);
    EXPECT_EQ(StartJobInfoProgram(*job_), 1u);
    AwaitBanner();

    const Lines arguments = LogLines(recordFolder_ + "/arguments");
    ASSERT_EQ(arguments.size(), 3u);
    EXPECT_EQ(arguments[0], "D:\\" + folder + "\\kvtbanner");
    EXPECT_EQ(arguments[1], "/F");
    EXPECT_EQ(arguments[2].substr(0, 12), "D:\\SPOOL\\KVA");
    EXPECT_EQ(arguments[2].substr(arguments[2].size() - 4), ".TMP");
    const std::string expected = ParameterText("Office Laser", "Vantra LX 1200", "LPT1:", "LX",
                                               "\\\\DESK7", "ann", "Q3 report", "4294967295");
    EXPECT_EQ(test::ReadHostFile(recordFolder_ + "/parameters"),
              expected + std::string(1, '\0'));
    EXPECT_TRUE(SpoolFiles().empty());  // the program took its file
    EXPECT_EQ(MonitorLog(), (Lines{"loaded", "ask Office Laser|Vantra LX 1200|1|0",
                                   "ask Office Laser|Vantra LX 1200|1|" + kRecordSize,
                                   "unloaded"}));
  }
  EXPECT_TRUE(driver_->Notices().empty());
}

TEST_F(JobInfoProgramTest, NoProgramNamedMeansNoParameterFile) {
  const std::string ask = "ask Office Laser|Vantra LX 1200|1|";
  const std::string tooLong(plat::kMaxPath - std::strlen("D:\\DRV\\"), 'n');
  struct Case {
    const char* what;
    std::string answer;
    bool withMonitor;
    Lines log;
  } const cases[] = {
      {"no status monitor", "kvtbanner", false, {}},
      {"size needed 0", "size0", true, {"loaded", ask + "0", "unloaded"}},
      {"size needed smaller than the record", "short", true, {"loaded", ask + "0", "unloaded"}},
      {"result 2", "fail", true, {"loaded", ask + "0", ask + kRecordSize, "unloaded"}},
      {"null name", "null", true, {"loaded", ask + "0", ask + kRecordSize, "unloaded"}},
      {"name one too long", tooLong, true, {"loaded", ask + "0", ask + kRecordSize, "unloaded"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UseDriverFolder(c.withMonitor ? "DRV" : "BARE", "", "", c.withMonitor);
    Answer(c.answer);
    char programPath[plat::kMaxPath];
    EXPECT_FALSE(FindJobInfoProgram(*job_, programPath));
    EXPECT_EQ(MonitorLog(), c.log);
    EXPECT_EQ(StartJobInfoProgram(*job_), 1u);
    EXPECT_TRUE(SpoolFiles().empty());
    MonitorLog();
  }
  // The longest name that fits.
  Answer(tooLong.substr(1));
  char programPath[plat::kMaxPath];
  ASSERT_TRUE(FindJobInfoProgram(*job_, programPath));
  EXPECT_EQ(std::string(programPath), "D:\\DRV\\" + tooLong.substr(1));
  EXPECT_TRUE(driver_->Notices().empty());
}

TEST_F(JobInfoProgramTest, ProgramThatCannotStartLeavesNoParameterFile) {
  // Each program named here would start (it is /bin/true) if the command line were made
  // anyway, and its parameter file would then stay.
  const std::string quoteFolder = "SP\"OOL";
  fs::create_directories(Root() + "/" + quoteFolder);
  struct Case {
    const char* what;
    std::string answer;
    std::string linkName;  // linked to /bin/true in the driver folder
    std::string spoolFolder;
  } const cases[] = {
      {"missing program", "no-such-program", "", "D:\\SPOOL"},
      {"double quote in the program's name", "x\" \"kvtbanner", "x", "D:\\SPOOL"},
      {"control character in the program's name", "kvt\tbanner", "kvt\tbanner", "D:\\SPOOL"},
      {"double quote in the parameter file's path", "kvtbanner", "kvtbanner",
       "D:\\" + quoteFolder},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UseDriverFolder("DRV" + std::to_string(++n), c.linkName, "/bin/true");
    std::strcpy(job_->spoolFolder, c.spoolFolder.c_str());
    Answer(c.answer);
    EXPECT_EQ(StartJobInfoProgram(*job_), 1u);
    EXPECT_TRUE(SpoolFiles().empty());
    EXPECT_TRUE(fs::is_empty(Root() + "/" + quoteFolder));
  }
  EXPECT_TRUE(driver_->Notices().empty());
}

TEST_F(JobInfoProgramTest, ParameterFileThatCannotBeMadeEndsWithZero) {
  UseDriverFolder("DRV");
  std::strcpy(job_->spoolFolder, "D:\\NO SUCH FOLDER");
  EXPECT_EQ(StartJobInfoProgram(*job_), 0u);
  EXPECT_TRUE(driver_->Notices().empty());  // no name could be had: no notice
}

// StartDoc without a printer knows no driver folder, and the status monitor is loaded only by
// its path in the driver's folder: never through the loader's search, though the test runs
// with the monitor's folder on LD_LIBRARY_PATH, nor from the current folder.
TEST_F(JobInfoProgramTest, StartDocWithoutADriverFolderLoadsNoMonitor) {
  const char* search = std::getenv("LD_LIBRARY_PATH");
  if (search == nullptr ||
      std::string(search).find(KVT_TEST_STATUS_MONITOR_DIR) == std::string::npos) {
    GTEST_SKIP() << "needs the status monitor's folder on LD_LIBRARY_PATH (set by ctest)";
  }
  const std::string temp = Root() + "/temp";
  fs::create_directories(temp);
  const ScopedEnvironment tempFolder("TMPDIR", temp.c_str());
  Answer(kBanner);
  const fs::path before = fs::current_path();
  fs::current_path(KVT_TEST_STATUS_MONITOR_DIR);
  for (const std::uint32_t mode : {2u, 0x80000002u}) {
    SCOPED_TRACE(mode);
    DespoolJob* job = StartDoc(0, 9, mode);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->spoolFolder[0], '\0');
    CloseJob(job);
  }
  fs::current_path(before);
  EXPECT_TRUE(MonitorLog().empty());
  EXPECT_TRUE(fs::is_empty(temp));
}

}  // namespace
}  // namespace kvt
