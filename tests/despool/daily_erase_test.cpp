// The daily erase: the gate on "LastEraseTime" under the driver's registry key, the files one
// family's erase removes and those it leaves, and the erase as a step of a job start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "despool/daily_erase.h"
#include "despool/job_environment_fixture.h"
#include "despool/job_lifecycle.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/registry.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "SOFTWARE\\ORVEL\\PRINTER\\Vantra 1200";
const std::string kSigned = "ORVELPrintDriver and the rest of a page index";

// The date record as the registry keeps it: eight little-endian 16-bit words.
std::vector<std::uint8_t> Record(const plat::SystemTime& time) {
  const std::uint16_t words[] = {time.year, time.month,  time.dayOfWeek, time.day,
                                 time.hour, time.minute, time.second,    time.milliseconds};
  std::vector<std::uint8_t> bytes;
  for (std::uint16_t word : words) {
    bytes.push_back(static_cast<std::uint8_t>(word));
    bytes.push_back(static_cast<std::uint8_t>(word >> 8));
  }
  return bytes;
}

class DailyEraseTest : public test::JobEnvironmentTest {
 protected:
  void SetUp() override {
    JobEnvironmentTest::SetUp();
    now_ = plat::SecondsNow();
    std::strcpy(job_->spoolFolder, Scratch("temp").c_str());
    std::strcpy(job_->registryKeyPath, kKey);
  }

  // A file in the temp folder whose last write lies `age` seconds before now_.
  void Put(const std::string& name, const std::string& content, std::int64_t age = 2 * 86400) {
    const std::string path = scratch_.Write("temp/" + name, content);
    const timeval times[2] = {{static_cast<time_t>(now_ - age), 0},
                              {static_cast<time_t>(now_ - age), 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  }
  std::set<std::string> TempFiles() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(Scratch("temp"))) {
      names.insert(entry.path().filename());
    }
    return names;
  }

  // "LastEraseTime" as stored, or nullopt when there is none.
  static std::optional<plat::RegistryValue> Stored() {
    const plat::Handle key = plat::OpenKey(kKey, plat::kKeyRead);
    if (key == plat::kNoHandle) return std::nullopt;
    std::vector<plat::RegistryValue> values;
    plat::EnumerateValues(key, &values);
    plat::CloseKey(key);
    for (const plat::RegistryValue& value : values) {
      if (value.name == kLastEraseTimeValue) return value;
    }
    return std::nullopt;
  }
  static void Store(plat::ValueType type, const std::vector<std::uint8_t>& bytes) {
    const plat::Handle key = plat::CreateKey(kKey, "", plat::kKeyNonVolatile, plat::kKeyWrite);
    ASSERT_NE(key, plat::kNoHandle);
    ASSERT_TRUE(plat::SetValue(key, kLastEraseTimeValue, type, bytes.data(),
                               static_cast<std::uint32_t>(bytes.size())));
    plat::CloseKey(key);
  }

  std::int64_t now_ = 0;
};

TEST_F(DailyEraseTest, OnlyTheFirstJobOfALaterDayErases) {
  struct Case {
    const char* label;
    plat::ValueType type;           // None: no value stored before
    std::vector<std::uint8_t> before;
    plat::SystemTime today;
    bool erases;
    bool replaced;  // "LastEraseTime" becomes today's record
  };
  using plat::ValueType;
  const plat::SystemTime morning{2026, 12, 1, 14, 8, 5, 1, 2};
  const plat::SystemTime evening{2026, 12, 3, 14, 23, 59, 59, 999};  // day of week disagrees
  const Case cases[] = {
      {"the first job of a driver", ValueType::None, {}, morning, false, true},
      {"the same day, hours later", ValueType::Binary, Record(morning), evening, false, false},
      {"the next day", ValueType::Binary, Record(morning), {2026, 12, 2, 15, 0, 0, 0, 0}, true,
       true},
      {"a new year", ValueType::Binary, Record({2026, 12, 4, 31, 23, 59, 59, 0}),
       {2027, 1, 5, 1, 0, 0, 1, 0}, true, true},
      {"a new month", ValueType::Binary, Record({2027, 1, 0, 31, 12, 0, 0, 0}),
       {2027, 2, 1, 1, 12, 0, 0, 0}, true, true},
      {"the clock set back", ValueType::Binary, Record({2027, 1, 6, 2, 9, 0, 0, 0}),
       {2027, 1, 5, 1, 9, 0, 0, 0}, false, true},
      // A value that is no date record is replaced with one; no erase on its word.
      {"eight bytes", ValueType::Binary, {0xE9, 0x07, 1, 0, 1, 0, 1, 0}, morning, false, true},
      {"seventeen bytes", ValueType::Binary, std::vector<std::uint8_t>(17, 0), morning, false,
       true},
      {"a number", ValueType::Number, {1, 0, 0, 0}, morning, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(Scratch("registry.db"));
    Put("DSP1A2B.tmp", kSigned);
    Put("~KVG0001.tmp", kSigned);
    Put("~KVJ0001.TMP", kSigned);
    if (c.type != ValueType::None) Store(c.type, c.before);
    job_->submittedTime = c.today;

    RunDailyErase(*job_);

    EXPECT_EQ(TempFiles().empty(), c.erases) << "every family is erased, or none";
    const std::optional<plat::RegistryValue> stored = Stored();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->type, c.replaced ? ValueType::Binary : c.type);
    EXPECT_EQ(stored->data, c.replaced ? Record(c.today) : c.before);
  }
}

TEST_F(DailyEraseTest, WithoutARegistryKeyThereIsNoGateAndNoErase) {
  Put("DSP1A2B.tmp", kSigned);
  job_->registryKeyPath[0] = '\0';
  RunDailyErase(*job_);
  // A registry that cannot be made (its folder's folder is missing) is skipped the same way.
  std::strcpy(job_->registryKeyPath, kKey);
  test::ScopedEnvironment nowhere("KVT_REGISTRY", Scratch("no/such/registry.db").c_str());
  RunDailyErase(*job_);
  EXPECT_EQ(TempFiles(), std::set<std::string>{"DSP1A2B.tmp"});
  EXPECT_FALSE(fs::exists(Scratch("registry.db")));
}

TEST_F(DailyEraseTest, OnlyOldSignedFilesOfTheFamilyGo) {
  Put("DSP0001.tmp", kSigned, 86400);      // exactly a day old
  Put("DSP0002.TMP", kSigned, 86401);      // a second older
  Put("DSP0003.tmp", std::string(40, 'x'));  // not signed
  Put("DSP0004.tmp", "ORVELPrint");        // shorter than the signature
  Put("DSP0005.txt", kSigned);             // another extension
  Put("~KVG0001.tmp", kSigned);            // another family
  Put("dsp0006.tmp", kSigned);             // names match regardless of case
  EraseStaleFilesAsOf(*job_, "DSP", now_);
  EXPECT_EQ(TempFiles(), (std::set<std::string>{"DSP0001.tmp", "DSP0003.tmp", "DSP0004.tmp",
                                                "DSP0005.txt", "~KVG0001.tmp"}));
}

// What another user can put into the shared temp folder: each entry is named like a stale file
// and dated back, yet the erase returns and nothing outside the folder changes. Only the plain
// stale file of this user beside them goes.
TEST_F(DailyEraseTest, HostileEntriesInTheTempFolderAreLetBe) {
  fs::create_directories(Scratch("outside"));
  fs::create_directories(Scratch("temp/DSPx"));
  const std::string fresh = scratch_.Write("outside/KVP1234.TMP", kSigned);
  const std::string oldOutside = Scratch("outside/DSP0009.tmp");
  const std::string fifoOutside = Scratch("outside/fifo");
  ASSERT_EQ(::mkfifo(fifoOutside.c_str(), 0600), 0);
  struct Entry {
    const char* name;
    const char* kind;
  };
  const Entry entries[] = {
      {"DSPx\\..\\..\\outside\\KVP1234.TMP", "a name with backslashes aimed outside"},
      {"DSP0001.tmp", "a FIFO"},
      {"DSP0002.tmp", "a link to a FIFO"},
      {"DSP0003.tmp", "a link to an old signed file outside"},
      {"DSP0004.tmp", "another user's old signed file"},
  };
  Put(entries[0].name, "planted");
  const std::string temp = Scratch("temp/");
  ASSERT_EQ(::mkfifo((temp + entries[1].name).c_str(), 0600), 0);
  fs::create_symlink(fifoOutside, temp + entries[2].name);
  Put("../outside/DSP0009.tmp", kSigned);
  fs::create_symlink(oldOutside, temp + entries[3].name);
  Put(entries[4].name, kSigned);
  const bool asRoot = ::geteuid() == 0;
  if (asRoot) {
    ASSERT_EQ(::chown((temp + entries[4].name).c_str(), 65534, 65534), 0);
  }
  const timeval old[2] = {{static_cast<time_t>(now_ - 2 * 86400), 0},
                          {static_cast<time_t>(now_ - 2 * 86400), 0}};
  for (const char* dated : {entries[1].name, entries[2].name}) {
    ASSERT_EQ(::utimes((temp + dated).c_str(), old), 0) << dated;  // the FIFOs themselves
  }
  Put("DSP0005.tmp", kSigned);  // this user's own stale file

  EraseStaleFilesAsOf(*job_, "DSP", now_);

  const std::set<std::string> left = TempFiles();
  const std::size_t judged = asRoot ? std::size(entries) : 4;  // else the last is this user's
  for (std::size_t i = 0; i < judged; ++i) {
    EXPECT_TRUE(left.contains(entries[i].name)) << entries[i].kind;
  }
  EXPECT_FALSE(left.contains("DSP0005.tmp"));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(oldOutside));
  EXPECT_TRUE(fs::is_fifo(fifoOutside));
}

// The erase runs in a child process while this one holds the file, even one that lets others
// read and delete it: the erase judges a file only after opening it without sharing.
TEST_F(DailyEraseTest, AFileHeldByAnotherProcessStays) {
  Put("DSP0001.tmp", kSigned);
  const std::string path = Scratch("temp/DSP0001.tmp");
  const plat::Handle held =
      plat::OpenFile(path.c_str(), plat::kGenericRead, plat::kShareRead | plat::kShareDelete,
                     plat::Disposition::OpenExisting);
  ASSERT_NE(held, plat::kInvalidHandle);
  EXPECT_EXIT(
      {
        EraseStaleFilesAsOf(*job_, "DSP", now_);
        std::_Exit(fs::exists(path) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  plat::CloseHandle(held);
  EraseStaleFilesAsOf(*job_, "DSP", now_);
  EXPECT_FALSE(fs::exists(path));
}

// A job start reads the job's information first, so the gate has the driver's key and today's
// date; the temp folder leaves the spool folder empty again for the first settings piece.
TEST_F(DailyEraseTest, AJobStartRunsTheGateWithItsOwnDate) {
  Put("DSP1A2B.tmp", kSigned);
  Store(plat::ValueType::Binary, Record({2001, 1, 1, 1, 0, 0, 0, 0}));
  StartPrinting("Office", "report");
  DespoolJob* job = StartDoc(printer_, job_->jobId, 2);
  ASSERT_NE(job, nullptr);
  EXPECT_STREQ(job->spoolFolder, "");
  EXPECT_STREQ(job->registryKeyPath, kKey);
  EXPECT_TRUE(TempFiles().empty());
  const std::optional<plat::RegistryValue> stored = Stored();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->data, Record(job->submittedTime));
  CloseJob(job);
}

}  // namespace
}  // namespace kvt
