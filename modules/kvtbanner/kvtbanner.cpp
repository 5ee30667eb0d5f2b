// kvtbanner: the banner program as this system ships it, named by the status monitor kvtsmon.
// The despooler starts it with "/F" and the path of a parameter file: nine lines of
// "/KEY "value"" (/P printer, /D driver, /O port, /M model, a bare /BE, /BH machine, /BU user,
// /BD document, /BI job id), then a NUL. It announces the job in one system-log line (tag
// "kvtbanner") and deletes the parameter file, which is its own once it runs.
//
// For tests, when KVT_BANNER_RECORD names a folder, it records there what it received:
// "arguments" (its arguments, the program's path first, one per line) and "parameters" (a copy
// of the parameter file, byte for byte); then, the parameter file deleted and the record
// written, it appends the line "done" to "done" in that folder (which a test may have made a
// FIFO). Exit codes: 0 done (or --help / --version shown), 1 the parameter file could not be
// read, 2 an unexpected command line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/handle.h"
#include "platform/log.h"

namespace {

constexpr int kExitDone = 0;
constexpr int kExitUnreadable = 1;
constexpr int kExitBadCommandLine = 2;

constexpr const char* kUsage =
    "usage: kvtbanner /F PARAMETER-FILE\n"
    "       kvtbanner --help | --version\n"
    "\n"
    "The banner program of the sample driver, started by the despooler at the start of a job\n"
    "whose output asks for the banner hand-off. Reads the job's parameter file (printer,\n"
    "driver, port, model, machine, user, document, job id), announces the job in one line of\n"
    "the system log and deletes the file.\n"
    "\n"
    "Environment: KVT_BANNER_RECORD, a folder where a copy of the arguments and the parameter\n"
    "file is recorded (for tests).\n"
    "Exit codes: 0 done, 1 the parameter file cannot be read, 2 an unexpected command line.\n";

// The parameter file's path is a system path (it may hold `\` or a drive), so it is read
// through the platform layer; it lies in the temp folder, open to every user, so only a
// regular file of this user is read, never through a link or from a pipe.
std::optional<std::string> ReadWhole(const char* path) {
  const plat::Handle file = plat::OpenOwnedFile(path, plat::kGenericRead, plat::kShareRead);
  if (file == plat::kInvalidHandle) return std::nullopt;
  std::string bytes;
  char chunk[4096];
  std::uint32_t done = 0;
  bool read = true;
  while ((read = plat::ReadFile(file, chunk, sizeof chunk, &done)) && done > 0) {
    bytes.append(chunk, done);
  }
  plat::CloseHandle(file);
  if (!read) return std::nullopt;
  return bytes;
}

void Record(const std::string& folder, const std::vector<std::string_view>& arguments,
            const std::optional<std::string>& parameters) {
  {
    std::ofstream out(folder + "/arguments", std::ios::binary | std::ios::trunc);
    for (std::string_view argument : arguments) out << argument << '\n';
  }
  if (parameters) {
    std::ofstream out(folder + "/parameters", std::ios::binary | std::ios::trunc);
    out << *parameters;
  }
  std::ofstream done(folder + "/done", std::ios::app);
  done << "done\n";
}

// The value of one key's line ("/KEY "value""); empty when the key is missing.
std::string ValueOf(std::string_view parameters, std::string_view key) {
  const std::string prefix = std::string(key) + " \"";
  for (std::size_t at = 0; at < parameters.size();) {
    std::size_t end = parameters.find('\n', at);
    if (end == std::string_view::npos) end = parameters.size();
    const std::string_view line = parameters.substr(at, end - at);
    if (line.size() > prefix.size() && line.substr(0, prefix.size()) == prefix &&
        line.back() == '"') {
      return std::string(line.substr(prefix.size(), line.size() - prefix.size() - 1));
    }
    at = end + 1;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  plat::SetSystemLogName("kvtbanner");
  const std::vector<std::string_view> arguments(argv, argv + argc);
  if (arguments.size() == 2 && arguments[1] == "--help") {
    std::fputs(kUsage, stdout);
    return kExitDone;
  }
  if (arguments.size() == 2 && arguments[1] == "--version") {
    std::printf("kvtbanner %s\n", KVT_VERSION);
    return kExitDone;
  }
  const bool expected = arguments.size() == 3 && arguments[1] == "/F";
  const std::optional<std::string> parameters =
      expected ? ReadWhole(argv[2]) : std::optional<std::string>();
  if (parameters) plat::DeleteFile(argv[2]);
  const char* recordFolder = std::getenv("KVT_BANNER_RECORD");
  if (recordFolder != nullptr && recordFolder[0] != '\0') {
    Record(recordFolder, arguments, parameters);
  }
  if (!expected) {
    std::fprintf(stderr, "kvtbanner: unexpected command line; expected: kvtbanner /F <file>; try "
                 "'kvtbanner --help'\n");
    return kExitBadCommandLine;
  }
  if (!parameters) {
    plat::SystemLog(plat::LogLevel::Warning,
                    "cannot read the parameter file " + std::string(arguments[2]));
    return kExitUnreadable;
  }
  const std::string text = parameters->substr(0, parameters->find('\0'));
  plat::SystemLog(plat::LogLevel::Info,
                  "banner for job " + ValueOf(text, "/BI") + " \"" + ValueOf(text, "/BD") +
                      "\" of " + ValueOf(text, "/BU") + " on " + ValueOf(text, "/BH") +
                      ", printer " + ValueOf(text, "/P") + " (model " + ValueOf(text, "/M") +
                      ")");
  return kExitDone;
}
