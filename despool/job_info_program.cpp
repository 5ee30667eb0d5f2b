// The banner and job-information hand-off. The status monitor is loaded for the one question
// and unloaded before the program starts; the parameter file is complete and closed before
// then, and belongs to the program once it runs. The monitor and the program it names run as
// the job's user, so each is used only when no one but root or that user can change it
// (trust.h); one that others could change is left alone, and the system log says why.
#include "despool/job_info_program.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "despool/resources.h"
#include "despool/spool_files.h"
#include "kvt/status_monitor.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/trust.h"

namespace kvt {
namespace {

constexpr std::size_t kModelNameLimit = plat::kMaxPath - 1;

template <std::size_t N>
std::string_view Field(const char (&text)[N]) {
  return {text, strnlen(text, N)};
}

int Precision(std::string_view text) { return static_cast<int>(text.size()); }

bool QuoteBreaker(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return c == '"' || byte < 0x20 || byte == 0x7F;
}

// A value as it may stand between the file's quotes: a quote or a line feed in a document or
// user name would otherwise end its line and let the name add lines of its own (a second /BI).
// Such characters become '?'.
class PlainValue {
 public:
  explicit PlainValue(std::string_view value) : size_(std::min(value.size(), sizeof text_)) {
    std::transform(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(size_), text_,
                   [](char c) { return QuoteBreaker(c) ? '?' : c; });
  }
  std::string_view View() const { return {text_, size_}; }

 private:
  char text_[plat::kMaxPath];
  std::size_t size_;
};

// True when `item` comes through the platform's command-line split as one argument inside
// double quotes: it holds no quote that would end them and no control character.
bool QuotableItem(std::string_view item) {
  return std::none_of(item.begin(), item.end(), QuoteBreaker);
}

// Appends the monitor's program name to the driver folder in `programPath`, if it fits.
bool AppendProgramName(char* programPath, const char* name) {
  if (name == nullptr) return false;
  const std::size_t used = std::strlen(programPath);
  const std::size_t room = plat::kMaxPath - 1 - used;
  const std::size_t length = strnlen(name, room + 1);
  if (length > room) return false;
  std::memcpy(programPath + used, name, length);
  programPath[used + length] = '\0';
  return true;
}

// Whether the file may be run as this user; the system log says why not.
bool Trusted(const char* what, const char* path) {
  const std::string problem = plat::ConfigurationProblem(what, path);
  if (problem.empty()) return true;
  plat::SystemLog(plat::LogLevel::Warning, problem);
  return false;
}

}  // namespace

std::string_view ModelName(std::string_view driverName) {
  const std::size_t space = driverName.find(' ');
  if (space == std::string_view::npos) return {};
  std::string_view word = driverName.substr(space + 1);
  word = word.substr(0, word.find(' '));
  return word.substr(0, kModelNameLimit);
}

std::size_t FormatJobInfoParameters(const DespoolJob& job, char* text, std::size_t size) {
  if (text == nullptr || size == 0) return 0;
  const std::size_t limit = std::min(size, kParameterTextLimit);
  const JobDetails& details = job.jobDetails;
  const PlainValue printerValue(Field(details.printerName));
  const PlainValue driverValue(Field(details.driverName));
  const PlainValue portValue(Field(details.portName));
  const PlainValue modelValue(ModelName(Field(details.driverName)));
  const PlainValue machineValue(Field(details.machineName));
  const PlainValue userValue(Field(details.userName));
  const PlainValue documentValue(Field(details.documentName));
  const std::string_view printer = printerValue.View();
  const std::string_view driver = driverValue.View();
  const std::string_view port = portValue.View();
  const std::string_view model = modelValue.View();
  const std::string_view machine = machineValue.View();
  const std::string_view user = userValue.View();
  const std::string_view document = documentValue.View();
  const int length = std::snprintf(
      text, limit,
      "/P \"%.*s\"\n/D \"%.*s\"\n/O \"%.*s\"\n/M \"%.*s\"\n/BE\n/BH \"%.*s\"\n/BU \"%.*s\"\n"
      "/BD \"%.*s\"\n/BI \"%lu\"\n",
      Precision(printer), printer.data(), Precision(driver), driver.data(), Precision(port),
      port.data(), Precision(model), model.data(), Precision(machine), machine.data(),
      Precision(user), user.data(), Precision(document), document.data(),
      static_cast<unsigned long>(job.jobId));
  if (length < 0) {
    text[0] = '\0';
    return 0;
  }
  return std::min(static_cast<std::size_t>(length), limit - 1);
}

std::uint32_t StartJobInfoProgram(DespoolJob& job) {
  char programPath[plat::kMaxPath] = {};
  if (!FindJobInfoProgram(job, programPath)) return 1;  // nothing to start

  char text[kParameterTextLimit] = {};
  const std::size_t length = FormatJobInfoParameters(job, text, sizeof text);
  char parameterPath[plat::kMaxPath] = {};
  const plat::Handle file =
      CreateSpoolTempFile(job, parameterPath, sizeof parameterPath, kParameterFilePrefix,
                          plat::kGenericRead | plat::kGenericWrite, false);
  if (file == plat::kInvalidHandle) return 0;
  const auto size = static_cast<std::uint32_t>(length + 1);  // the NUL is part of the file
  std::uint32_t written = 0;
  const bool wrote = plat::WriteFile(file, text, size, &written) && written == size;
  plat::CloseHandle(file);
  if (!wrote) {
    // A cut-off file would only lie in the temp folder for good: no one reads or erases it.
    plat::DeleteFile(parameterPath);
    return 0;
  }

  // Quoted, so that a folder with a blank in its name still names one program; an item that
  // quotes cannot hold would add or change arguments instead, so nothing is started. Both
  // paths fit 260 bytes, so the line is never cut.
  bool started = false;
  if (QuotableItem(programPath) && QuotableItem(parameterPath)) {
    std::snprintf(text, sizeof text, "\"%s\" /F \"%s\"", programPath, parameterPath);
    started = RunProgram(text, kShowWindow);
  }
  if (!started) plat::DeleteFile(parameterPath);
  return 1;
}

bool FindJobInfoProgram(const DespoolJob& job, char* programPath) {
  const std::string_view folder = Field(job.driverDirectory);
  // No folder, or no room for a terminator: a monitor is only ever loaded by its absolute path.
  if (folder.empty() || folder.size() >= plat::kMaxPath) return false;
  char libraryPath[plat::kMaxPath + sizeof STATUS_MONITOR_LIBRARY];
  std::memcpy(libraryPath, folder.data(), folder.size());
  std::memcpy(libraryPath + folder.size(), STATUS_MONITOR_LIBRARY, sizeof STATUS_MONITOR_LIBRARY);
  std::memcpy(programPath, folder.data(), folder.size());
  programPath[folder.size()] = '\0';

  if (!Trusted("the status monitor", libraryPath)) return false;
  const HeldModule monitor(plat::LoadModule(libraryPath));
  if (!monitor) return false;
  const auto getInfo = reinterpret_cast<StatusMonitorGetInfoEntry>(
      plat::FindEntry(monitor.get(), STATUS_MONITOR_GET_INFO));
  if (getInfo == nullptr) return false;

  const char* printer = job.jobDetails.printerName;
  const char* driver = job.jobDetails.driverName;
  std::uint32_t needed = 0;
  getInfo(printer, driver, STATUS_MONITOR_LEVEL_PROGRAM, nullptr, 0, &needed);
  // A record too small to hold the name's address would be read past its end.
  if (needed < sizeof(StatusMonitorProgramInfo)) return false;
  const HeldBlock info(static_cast<unsigned char*>(AllocateBlock(needed)));
  if (!info) return false;
  if (getInfo(printer, driver, STATUS_MONITOR_LEVEL_PROGRAM, info.get(), needed, &needed) !=
      STATUS_MONITOR_SUCCESS) {
    return false;
  }
  const char* name = nullptr;
  std::memcpy(&name, info.get() + offsetof(StatusMonitorProgramInfo, programName), sizeof name);
  return AppendProgramName(programPath, name) && Trusted("the banner program", programPath);
}

bool RunProgram(const char* commandLine, std::uint32_t /*showMode*/) {
  return commandLine != nullptr && plat::StartProcess(commandLine);
}

}  // namespace kvt
