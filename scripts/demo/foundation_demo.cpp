// kvtdemo: runs the foundation of the system end to end. It lays out a driver folder with an
// INI file that names the message program, finds the program through the module directory,
// creates a signed temporary file in a spool folder, maps it back, and raises an error notice
// so that the message program prints its line. Every step is printed.
//
// Usage: kvtdemo [folder of kvtmsg]   (default: the folder of kvtdemo itself)
// With KVT_MESSAGE_REPORT set, the demo waits until the message program has reported.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "common/error_notice.h"
#include "common/module_directory.h"
#include "despool/job.h"
#include "despool/spool_files.h"
#include "platform/files.h"
#include "platform/mapping.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace {

// Prints the step that failed and returns the exit status 1.
int Fail(const char* step) {
  std::printf("FAILED: %s\n", step);
  return 1;
}

// Makes up to 16 random names. create_directory returns false for a folder that already exists, so
// an existing one is never reused. An empty path means every attempt failed.
fs::path MakeWorkspace() {
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path candidate = fs::path(plat::TempFolder()) / ("kvtdemo-" + std::to_string(random()));
    std::error_code error;
    if (fs::create_directory(candidate, error)) return candidate;
  }
  return {};
}

// The message program runs on its own; its report says it has printed its line.
void WaitForReport(const char* reportPath) {
  // Polls up to 200 times, 50 ms apart, which makes the 10 s in the message below. The file is
  // reopened on each pass, and the report counts as complete at six newlines.
  for (int waited = 0; waited < 200; ++waited) {
    std::ifstream report(reportPath);
    std::stringstream text;
    text << report.rdbuf();
    const std::string items = text.str();
    if (std::count(items.begin(), items.end(), '\n') >= 6) {
      std::printf("   the message program received:\n");
      std::istringstream lines(items);
      for (std::string line; std::getline(lines, line);) std::printf("     %s\n", line.c_str());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("   (no report from the message program within 10 s)\n");
}

// Filesystem calls here throw on failure; main catches the exception and reports the demo as
// failed.
int Run(const fs::path& binFolder, const fs::path& workspace) {
  std::printf("1. driver folder %s/DRV, mapped as drive D:\n", workspace.c_str());
  fs::create_directories(workspace / "DRV");
  fs::create_directories(workspace / "SPOOL");
  // A link, not a copy: the program finds its libraries beside its real file.
  fs::create_symlink(fs::absolute(binFolder / "kvtmsg"), workspace / "DRV" / "MSG.EXE");
  std::ofstream(workspace / "DRV" / "PRN.INI")
      << "[" << kvt::kModuleSection << "]\n"
      << "DispMsgModule=MSG.EXE\n"
      << "UMDModule95=kvtdespool.so\n";
  // Maps drive D to the workspace, so iniPath resolves to workspace/DRV/PRN.INI.
  plat::SetDriveFolder('D', workspace.string());
  const char* iniPath = "D:\\DRV\\PRN.INI";

  char modulePath[plat::kMaxPath];
  if (!kvt::GetModulePath(0, kvt::kMessageProgramCode, modulePath, sizeof(modulePath), iniPath)) {
    return Fail("module directory lookup of code 39");
  }
  std::printf("2. module code 39 (%s) in %s -> %s\n", kvt::ModuleKey(39), iniPath, modulePath);
  // A refusal is the expected answer here; "found?" marks a lookup that unexpectedly succeeded,
  // and that is not counted as a failure.
  std::printf("   module code 3 has no key -> %s\n",
              kvt::GetModulePath(0, 3, modulePath, sizeof(modulePath), iniPath) ? "found?" : "refused");

  kvt::DespoolJob job;
  std::strcpy(job.spoolFolder, "D:\\SPOOL");
  std::strcpy(job.iniPath, iniPath);
  char tempPath[plat::kMaxPath];
  const plat::Handle file = kvt::CreateSpoolTempFile(
      job, tempPath, sizeof(tempPath), "DSP", plat::kGenericRead | plat::kGenericWrite, true);
  // The temporary file reports failure with kInvalidHandle, while the mapping below uses
  // kNoHandle.
  if (file == plat::kInvalidHandle) return Fail("signed temporary file");
  char leaf[plat::kMaxPath];
  kvt::BuildLeafName(leaf, sizeof(leaf), tempPath);
  std::printf("3. signed temporary file %s (leaf name %s)\n", tempPath, leaf);

  const char payload[] = "payload after the signature";
  std::uint32_t written = 0;
  // sizeof(payload) includes the terminating NUL. The print below limits itself to the bytes
  // reported written.
  plat::WriteFile(file, payload, sizeof(payload), &written);
  const plat::Handle mapping = kvt::MapSignedFile(file, plat::kPageReadOnly);
  // A view is tried only when the mapping was made. On failure, what was opened is closed in
  // reverse order.
  const void* view = mapping != plat::kNoHandle ? kvt::MapSignedView(mapping, plat::kMapRead) : nullptr;
  if (view == nullptr) {
    if (mapping != plat::kNoHandle) plat::CloseHandle(mapping);
    plat::CloseHandle(file);
    return Fail("mapping the signed file");
  }
  std::printf("4. mapped back past the signature: \"%.*s\"\n", static_cast<int>(written),
              static_cast<const char*>(view));
  // The view, the mapping and the file are all released before the file is deleted.
  kvt::UnmapSignedView(view);
  plat::CloseHandle(mapping);
  plat::CloseHandle(file);
  std::printf("   deleted through the job's rules: %s\n",
              kvt::DeleteSpoolFile(job, tempPath) ? "yes" : "no");

  // This command line is built only to be printed; DespoolerErrorNotice launches the program on
  // its own.
  char commandLine[kvt::kNoticeLineSize];
  if (!kvt::BuildNoticeCommandLine(kvt::NoticeForm::Despooler, iniPath, kvt::kNoticeReplay,
                                   commandLine, sizeof(commandLine))) {
    return Fail("error notice command line");
  }
  std::printf("5. error notice 505: %s\n", commandLine);
  std::fflush(stdout);
  const std::uint32_t launched = kvt::DespoolerErrorNotice(iniPath, kvt::kNoticeReplay);
  std::printf("   launch result %u (above 31: started)\n", launched);
  std::fflush(stdout);
  // A launch result of 31 or below counts as a failure, as the line above prints.
  if (launched <= 31) return Fail("starting the message program");
  // The wait happens only when the variable is set and not empty.
  if (const char* report = std::getenv("KVT_MESSAGE_REPORT"); report != nullptr && *report) {
    WaitForReport(report);
  }
  return 0;
}

}  // namespace

constexpr const char* kUsage =
    "usage: kvtdemo [FOLDER]\n"
    "       kvtdemo --help | --version\n"
    "\n"
    "Runs the foundation of kvt end to end and prints every step: lays out a driver folder\n"
    "whose INI file names the message program kvtmsg (found in FOLDER, by default the folder\n"
    "of kvtdemo), finds it through the module directory, creates a signed temporary file in a\n"
    "spool folder, maps it back, and raises an error notice.\n"
    "\n"
    "Environment: with KVT_MESSAGE_REPORT set, waits until the message program has reported.\n"
    "\n"
    "Exit status: 0 when every step worked, 1 otherwise, 2 on a usage error.\n";

// Exactly one argument equal to "--help" or "--version" exits with 0. More than one argument, or a
// single argument starting with '-', is a usage error and exits with 2.
int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("kvtdemo %s\n", KVT_VERSION);
    return 0;
  }
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    std::fputs("kvtdemo: give at most one FOLDER; try 'kvtdemo --help'\n", stderr);
    return 2;
  }
  // Without an argument, the folder of argv[0], made absolute, is used.
  const fs::path binFolder =
      argc > 1 ? fs::path(argv[1]) : fs::absolute(fs::path(argv[0])).parent_path();
  const fs::path workspace = MakeWorkspace();
  if (workspace.empty()) return Fail("making a workspace in the temp folder");
  // Status starts at 1, so an exception from Run reports failure. The workspace is removed in
  // either case, and any removal error is ignored.
  int status = 1;
  try {
    status = Run(fs::absolute(binFolder), workspace);
  } catch (const std::exception& error) {
    std::printf("FAILED: %s\n", error.what());
  }
  std::error_code ignored;
  fs::remove_all(workspace, ignored);
  std::printf(status == 0 ? "demo finished\n" : "demo failed\n");
  return status;
}
