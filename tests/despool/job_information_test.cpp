// The job and printer information from the local spooler: the job details, the submission time
// in UTC and local time, the driver's registry key and folder; and what a job gets without the
// spool mutex, with a spool mutex that another holds for good, or without a printer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "despool/job_environment_fixture.h"
#include "despool/job_information.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/spooler.h"
#include "platform/sync.h"

namespace kvt {
namespace {

std::string Show(const std::uint16_t (&words)[8]) {
  std::string text;
  for (std::uint16_t word : words) text += std::to_string(word) + " ";
  return text;
}
std::string Show(const plat::SystemTime& time) {
  std::uint16_t words[8];
  std::memcpy(words, &time, sizeof words);
  return Show(words);
}

// Seconds since 1970 of a UTC record; -1 for an all-zero one.
std::int64_t Seconds(const plat::SystemTime& utc) {
  if (utc.year == 0) return -1;
  std::tm calendar{};
  calendar.tm_year = utc.year - 1900;
  calendar.tm_mon = utc.month - 1;
  calendar.tm_mday = utc.day;
  calendar.tm_hour = utc.hour;
  calendar.tm_min = utc.minute;
  calendar.tm_sec = utc.second;
  return timegm(&calendar);
}

// A UTC record `seconds` later, by the C library's calendar (milliseconds 0).
plat::SystemTime Later(const plat::SystemTime& utc, int seconds) {
  const std::time_t moved = Seconds(utc) + seconds;
  std::tm calendar{};
  gmtime_r(&moved, &calendar);
  return {static_cast<std::uint16_t>(calendar.tm_year + 1900),
          static_cast<std::uint16_t>(calendar.tm_mon + 1),
          static_cast<std::uint16_t>(calendar.tm_wday),
          static_cast<std::uint16_t>(calendar.tm_mday),
          static_cast<std::uint16_t>(calendar.tm_hour),
          static_cast<std::uint16_t>(calendar.tm_min),
          static_cast<std::uint16_t>(calendar.tm_sec),
          0};
}

class JobInformationTest : public test::JobEnvironmentTest {
 protected:
  void SetUp() override {
    JobEnvironmentTest::SetUp();
    const std::string port = "Port=" + Scratch("out") + "\n";
    std::ofstream(Scratch("printers.ini"), std::ios::app)
        << "[Long Driver]\n" << port << "Driver=" << std::string(240, 'd') << "\nDriverPath=/"
        << std::string(300, 'f') << "/vantra.drv\n";
  }
};

TEST_F(JobInformationTest, FillsTheJobFromTheLocalSpooler) {
  const std::int64_t before = plat::SecondsNow();
  StartPrinting("office", "Quarterly report");
  struct Zone {
    const char* tz;
    bool valid;
  };
  for (const Zone zone : {Zone{"CET-1", true}, Zone{"Nowhere/Atlantis", false}}) {
    SCOPED_TRACE(zone.tz);
    test::ScopedEnvironment tz("TZ", zone.tz);
    const std::uint32_t jobId = job_->jobId;
    job_ = std::make_unique<DespoolJob>();
    job_->outputHandle = printer_;
    job_->jobId = jobId;
    ReadJobInfo(*job_);

    const JobDetails& details = job_->jobDetails;
    EXPECT_STREQ(details.printerName, "office");
    EXPECT_STRNE(details.machineName, "");
    EXPECT_STRNE(details.userName, "");
    EXPECT_STREQ(details.documentName, "Quarterly report");
    EXPECT_STREQ(details.driverName, "Vantra 1200");
    EXPECT_EQ(details.portName, Scratch("out"));
    EXPECT_STREQ(details.comment, "second floor");
    EXPECT_STREQ(details.systemName, "Windows 95/98");
    EXPECT_EQ(details.priority, 1u);
    EXPECT_EQ(details.totalPages, 0u);
    EXPECT_STREQ(job_->registryKeyPath, "SOFTWARE\\ORVEL\\PRINTER\\Vantra 1200");
    EXPECT_STREQ(job_->driverDirectory, "D:\\DRV\\VANTRA\\");

    const plat::SystemTime& submitted = job_->submittedTime;
    EXPECT_LE(before, Seconds(submitted));
    EXPECT_LE(Seconds(submitted), plat::SecondsNow());
    // One hour east of UTC without daylight saving; an unreadable zone keeps UTC, milliseconds
    // and all.
    EXPECT_EQ(Show(details.submittedLocal),
              zone.valid ? Show(Later(submitted, 3600)) : Show(submitted));
  }
}

TEST_F(JobInformationTest, WhatTheSpoolerCannotSayStaysEmpty) {
  struct Case {
    const char* label;
    const char* printer;  // null: the job prints to a file
    const char* document;
    bool spoolMutex;
    const char* documentName;  // expected; null: nothing is filled at all
    std::string registryKeyPath;
    const char* driverDirectory;
  };
  const std::string longKey = "SOFTWARE\\ORVEL\\PRINTER\\" + std::string(236, 'd');
  const Case cases[] = {
      {"no spool mutex", "office", "report", false, nullptr, "", ""},
      {"printed to a file", nullptr, nullptr, true, nullptr, "", ""},
      {"a document without a name", "office", nullptr, true, "",
       "SOFTWARE\\ORVEL\\PRINTER\\Vantra 1200", "D:\\DRV\\VANTRA\\"},
      // The key is cut to 259 characters; a driver folder longer than its field is left out.
      {"a long driver name and path", "long driver", "report", true, "report", longKey, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    job_ = std::make_unique<DespoolJob>();
    printer_ = plat::kNoHandle;
    spoolMutex_ = c.spoolMutex ? plat::CreateMutex(kSpoolMutexName, false) : plat::kNoHandle;
    plat::Handle file = plat::kInvalidHandle;
    if (c.printer != nullptr) {
      StartPrinting(c.printer, c.document);
    } else {
      file = plat::OpenFile(Scratch("out.prn").c_str(), plat::kGenericWrite, plat::kShareNone,
                            plat::Disposition::CreateAlways);
      ASSERT_NE(file, plat::kInvalidHandle);
      job_->outputHandle = file;
    }
    ReadJobInfo(*job_);
    if (file != plat::kInvalidHandle) plat::CloseHandle(file);

    const JobDetails& details = job_->jobDetails;
    EXPECT_STREQ(details.documentName, c.documentName ? c.documentName : "");
    EXPECT_EQ(job_->registryKeyPath, c.registryKeyPath);
    EXPECT_STREQ(job_->driverDirectory, c.driverDirectory);
    if (c.documentName == nullptr) {
      const JobDetails empty{};
      EXPECT_EQ(std::memcmp(&details, &empty, sizeof empty), 0) << "the job details are untouched";
      EXPECT_EQ(Seconds(job_->submittedTime), -1) << "no submission time";
    } else {
      EXPECT_STREQ(details.systemName, "Windows 95/98");
      EXPECT_NE(job_->submittedTime.year, 0);
    }
  }
}

// Another job holds the spool mutex and does not let it go: the job waits for it at most the
// stall limit, then goes on without the information. In a process of its own, whose stall
// limit is short (the limit is read once a process).
TEST_F(JobInformationTest, AMutexThatStaysHeldIsWaitedForAtMostTheStallLimit) {
  StartPrinting("office", "report");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("KVT_STALL_LIMIT_SECONDS", "0.1", 1);
        std::promise<void> taken;
        std::thread([&taken] {
          const plat::Handle mutex = plat::OpenMutex(kSpoolMutexName);
          plat::Wait(mutex, plat::kInfinite);
          taken.set_value();
          std::promise<void>().get_future().wait();  // held until the process ends
        }).detach();
        taken.get_future().wait();
        auto reading = std::async(std::launch::async, [this] { ReadJobInfo(*job_); });
        const bool returned =
            reading.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        std::_Exit(returned && job_->jobDetails.documentName[0] == '\0' ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(JobInformationTest, DriverDirectoryEndsAfterTheLastSeparator) {
  struct Case {
    const char* driverPath;  // null: none configured
    const char* directory;   // null: none
    bool shiftJis = false;
  };
  const Case cases[] = {
      {"D:\\DRV\\VANTRA\\VANTRA.DRV", "D:\\DRV\\VANTRA\\"},
      {"/opt/kvt/drv/vantra.so", "/opt/kvt/drv/"},
      {"VANTRA.DRV", "VANTRA.DRV"},      // no separator: whole
      {"\\VANTRA.DRV", "\\VANTRA.DRV"},  // only at its first character: whole
      {"D:\\A\\\x95\x5C.DRV", "D:\\A\\", true},  // 0x5C as the second byte of a character
      {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driverPath ? c.driverPath : "(none)");
    WritePrinters("[P]\nPort=" + Scratch("out") + "\n" +
                  (c.driverPath ? "DriverPath=" + std::string(c.driverPath) + "\n" : ""));
    const plat::Handle printer = plat::OpenPrinter("P");
    ASSERT_NE(printer, plat::kNoHandle);
    if (c.shiftJis) plat::SetSystemCodePage(932);
    const std::unique_ptr<char[]> directory = GetDriverDirectory(printer);
    plat::SetSystemCodePage(65001);
    plat::ClosePrinter(printer);
    if (c.directory == nullptr) {
      EXPECT_EQ(directory, nullptr);
    } else {
      ASSERT_NE(directory, nullptr);
      EXPECT_STREQ(directory.get(), c.directory);
    }
  }
}

}  // namespace
}  // namespace kvt
