// Scaffolding for the tests of page emission and the index replay worker: a spool folder with
// hand-built settings and page pieces and page indexes, a driver INI file that names the
// recording job-control module, kvtout and kvtmsg, an output file as the channel's target, the
// spool mutex, and readers of what the module logged, what reached the output and which
// notices were raised.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/test_helpers.h"
#include "despool/job.h"
#include "despool/notice_report.h"
#include "despool/page_index_records.h"

namespace kvt::test {

using Bytes = std::vector<unsigned char>;

// Names the cases of a table by their `name` field.
struct CaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& tested) const {
    return tested.param.name;
  }
};

// Page index records, in the order they are added.
class IndexBytes {
 public:
  IndexBytes& Page(const std::string& name);
  IndexBytes& Blank() { return Page(""); }
  IndexBytes& EndSheet() { return Byte(kEndOfSheet); }
  IndexBytes& Copies(std::uint32_t further);
  IndexBytes& EndDocument() { return Byte(kEndOfDocument); }
  IndexBytes& Byte(unsigned char byte);
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// What a settings piece carries besides the INI path; the module logs all three.
struct SettingsFields {
  std::uint32_t marker = 0;  // body u32 at 12
  std::int16_t copies = 1;
  std::uint16_t word700 = 0;
};

class ReplayFixture : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // Rewrites the driver INI file with these lines naming the modules (the message program
  // stays named).
  void WriteDriverIni(const std::string& moduleLines);

  // Pieces in the spool folder.
  void WriteSettingsPiece(const std::string& name, SettingsFields fields = {});
  void WritePagePiece(const std::string& name, const std::string& settingsName,
                      std::uint32_t linkFlag = 0);
  void WriteSpoolFile(const std::string& name, const std::string& content);
  void RemoveSpoolFile(const std::string& name);
  bool SpoolHas(const std::string& name) const;
  std::string SpoolPath(const std::string& name) const;  // host path

  // Binds the modules named by the INI file (the test fails when that fails).
  void Bind();
  // Closes the spool mutex, as when no server runs: no channel can start.
  void DropSpoolMutex();
  // Starts and closes the job's output channel as the worker does.
  void OpenChannel();
  void CloseChannel();

  // The page index: created with the records, then grown as the caller's thread grows it
  // (under indexLock, indexSize raised afterwards, the worker woken).
  void CreateIndex(const Bytes& records);
  void AppendIndex(const Bytes& records);

  // The job-control module's log: read whole from a file, or line by line from a FIFO when
  // UseLogFifo was called first (a threaded test then blocks until the lines come).
  void UseLogFifo();
  std::vector<std::string> Log() const;
  // The log without the settings handles, which depend on the process: "open copies=..",
  // "page P1 disposable=1 link=0", "close".
  std::vector<std::string> CallsWithoutHandles() const { return CallsOf(Log()); }
  static std::vector<std::string> CallsOf(const std::vector<std::string>& log);
  std::vector<std::string> NextLogLines(std::size_t count);
  std::string Output() const;  // what reached the output file

  // The runs of the replay worker.
  void StartWorker();
  bool WorkerEnded();  // joins it; false when it does not end (the time-out is a safety net)

  // Notices: the code of the next one, and whether none was raised before a marker notice.
  std::optional<std::string> NextNoticeCode();
  bool NoNoticeRaised();

  std::unique_ptr<DespoolJob> job_ = std::make_unique<DespoolJob>();
  TempFolder root_;
  std::string spool_;
  std::string iniPath_;

 private:
  std::string logPath_;
  std::optional<LineFifo> logFifo_;
  std::optional<NoticeReport> notices_;
  std::optional<ScopedEnvironment> logVariable_;
  std::optional<ScopedEnvironment> objectFolder_;
  ScopedEnvironment noRefusal_{"KVT_JC_REFUSE", nullptr};
  std::uint32_t spoolMutex_ = 0;
  std::string outputPath_;
};

}  // namespace kvt::test
