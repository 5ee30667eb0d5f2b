// A private world for the tests of a job's environment: a scratch folder that holds the named
// objects, the registry, the printer file, the temp folder and the system folder of the process;
// the spool mutex, as the replay server holds it; a job on the heap (it is large); and a printer
// of the local spooler, "Office", that delivers into a folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/object_names.h"
#include "common/test_helpers.h"
#include "despool/job.h"
#include "platform/spooler.h"
#include "platform/sync.h"

namespace kvt::test {

class JobEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WritePrinters("[Office]\nPort=" + Made(Scratch("out")) +
                  "\nDriver=Vantra 1200\nDriverPath=D:\\DRV\\VANTRA\\VANTRA.DRV\n"
                  "Comment=second floor\n");
    spoolMutex_ = plat::CreateMutex(kSpoolMutexName, false);
    ASSERT_NE(spoolMutex_, plat::kNoHandle);
  }
  void TearDown() override {
    if (printer_ != plat::kNoHandle) plat::ClosePrinter(printer_);
    if (spoolMutex_ != plat::kNoHandle) plat::CloseHandle(spoolMutex_);
    printer_ = spoolMutex_ = plat::kNoHandle;
  }

  std::string Scratch(const std::string& relative) const {
    return scratch_.Path() + "/" + relative;
  }
  void WritePrinters(const std::string& text) const {
    std::ofstream(Scratch("printers.ini"), std::ios::binary | std::ios::trunc) << text;
  }
  static std::string Made(const std::string& folder) {
    std::filesystem::create_directories(folder);
    return folder;
  }

  // Opens the printer and starts a document (null: without a name) on it, as the replay server
  // does before a job starts; the job gets the handle and the job id.
  void StartPrinting(const char* printer, const char* document) {
    printer_ = plat::OpenPrinter(printer);
    ASSERT_NE(printer_, plat::kNoHandle);
    job_->outputHandle = printer_;
    job_->jobId = plat::StartDocPrinter(printer_, {.documentName = document});
    ASSERT_NE(job_->jobId, 0u);
  }

  TempFolder scratch_;
  ScopedEnvironment objects_{"KVT_OBJECT_DIR", Scratch("objects").c_str()};
  ScopedEnvironment registry_{"KVT_REGISTRY", Scratch("registry.db").c_str()};
  ScopedEnvironment printers_{"KVT_PRINTERS", Scratch("printers.ini").c_str()};
  ScopedEnvironment systemFolder_{"KVT_SYSTEM_FOLDER", Scratch("system").c_str()};
  ScopedEnvironment stateFolder_{"XDG_STATE_HOME", Scratch("state").c_str()};
  ScopedEnvironment tempFolder_{"TMPDIR", Made(Scratch("temp")).c_str()};
  std::unique_ptr<DespoolJob> job_ = std::make_unique<DespoolJob>();
  plat::Handle spoolMutex_ = plat::kNoHandle;
  plat::Handle printer_ = plat::kNoHandle;
};

}  // namespace kvt::test
