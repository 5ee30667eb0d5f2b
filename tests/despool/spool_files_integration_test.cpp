// A signed temporary file that cannot be signed raises error notice 504 through the real
// message program, with the job's INI file.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/test_helpers.h"
#include "despool/spool_files.h"
#include "platform/fault_injection.h"
#include "platform/paths.h"

namespace kvt {
namespace {

// The INI's DispMsgModule names MSG.EXE, linked to the built message program; the fifo named
// through KVT_MESSAGE_REPORT collects what it reports one line at a time, and both display
// variables are cleared.
TEST(SpoolFilesNoticeTest, UnsignableTempFileRaisesNotice504) {
  test::TempFolder folder;
  folder.Write("DRV/PRN.INI", "[User Mode Printer Driver Information]\nDispMsgModule=MSG.EXE\n");
  std::filesystem::create_symlink(std::string(KVT_BIN_DIR) + "/kvtmsg", folder.Path() + "/DRV/MSG.EXE");
  std::filesystem::create_directory(folder.Path() + "/SPOOL");
  test::LineFifo report(folder.Path() + "/report");
  test::ScopedEnvironment reportPath("KVT_MESSAGE_REPORT", report.Path().c_str());
  test::ScopedEnvironment noDisplay("DISPLAY", nullptr);
  test::ScopedEnvironment noWayland("WAYLAND_DISPLAY", nullptr);
  plat::SetDriveFolder('D', folder.Path());

  DespoolJob job;
  std::strcpy(job.spoolFolder, "D:\\SPOOL");
  std::strcpy(job.iniPath, "D:\\DRV\\PRN.INI");
  char path[plat::kMaxPath];
  // The signature write fails with a full disk, so no handle comes back and the notice is raised.
  plat::testing::FailNextCall(plat::testing::Call::Write, plat::Error::DiskFull);
  EXPECT_EQ(CreateSpoolTempFile(job, path, sizeof(path), "DSP",
                                plat::kGenericRead | plat::kGenericWrite, true),
            plat::kInvalidHandle);
  // Six lines: the program path from the INI, two fixed names, notice 504, a 0 and the INI's leaf
  // name.
  EXPECT_EQ(report.NextLines(6), (std::vector<std::string>{"D:\\DRV\\MSG.EXE", "KVTPRNT",
                                                           "ORVEL/PrinterDriver", "504", "0",
                                                           "PRN.INI"}));
  // Faults and the D: mapping are undone so later tests see neither.
  plat::testing::ClearFaults();
  plat::SetDriveFolder('D', "");
}

}  // namespace
}  // namespace kvt
