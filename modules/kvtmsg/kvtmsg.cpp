// kvtmsg: the driver family's message program as this system ships it. The despooler and the
// replay server start it with six items (its path, the caller token, the product name, an
// error code, "0" and the driver's INI file name); it tells the user what the code means: one
// line in the system log (tag "kvtmsg", whatever the driver names its copy) and on standard
// error, and a dialog when a desktop is there.
//
// For tests, when KVT_MESSAGE_REPORT names a file (or a FIFO), the items received are written
// there, one per line, after the message line has gone out.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/error_notice.h"
#include "platform/log.h"
#include "platform/ui.h"

namespace {

constexpr int kExitShown = 0;
constexpr int kExitBadCommandLine = 2;
constexpr std::size_t kItemCount = 6;

constexpr const char* kUsage =
    "usage: kvtmsg KVTPRNT ORVEL/PrinterDriver CODE 0 INI-FILE\n"
    "       kvtmsg --help | --version\n"
    "\n"
    "The driver's message program: the replay server and the despooler start it with an error\n"
    "code when a print job fails (the driver INI names it under DispMsgModule). It writes what\n"
    "the code means as one line to the system log (tag kvtmsg; journalctl -t kvtmsg) and to\n"
    "standard error, and shows it in a dialog when a desktop is there.\n"
    "\n"
    "Codes: 503 a driver module or memory, 504 a spool file, 505 the replay or a module,\n"
    "507 the printer or output file or a despooler call, 508 a refused form layout.\n"
    "\n"
    "Environment: KVT_MESSAGE_REPORT names a file (or FIFO) that receives the items, one per\n"
    "line, for tests; KVT_UI_ANSWER answers the dialog on a machine without a desktop.\n"
    "\n"
    "Exit status: 0 when the message went out; 2 on any other command line.\n";

std::string MessageFor(std::uint32_t code) {
  switch (code) {
    case kvt::kNoticeModuleOrMemory:
      return "A printer driver module, or the memory it needs, could not be obtained.";
    case kvt::kNoticeSpoolFile:
      return "A spool file of the print job could not be created or written.";
    case kvt::kNoticeReplay:
      return "The print job could not be replayed, or a printer driver module failed.";
    case kvt::kNoticeOutputTarget:
      return "The printer or the output file could not be opened, or a despooler call failed.";
    case kvt::kNoticeFormLayout:
      return "The form layout was refused.";
    default:
      return "unknown error code " + std::to_string(code);
  }
}

// A decimal number of at most 16 bits, digits only.
bool ParseCode(std::string_view text, std::uint32_t* code) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const auto result = std::from_chars(text.data(), text.data() + text.size(), *code);
  return result.ec == std::errc() && *code <= 0xFFFF;
}

void WriteReport(const std::vector<std::string_view>& items) {
  const char* reportPath = std::getenv("KVT_MESSAGE_REPORT");
  if (reportPath == nullptr || reportPath[0] == '\0') return;
  std::ofstream report(reportPath);
  for (std::string_view item : items) report << item << '\n';
}

void Say(plat::LogLevel level, const std::string& line) {
  plat::SystemLog(level, line);
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  plat::SetSystemLogName(kvt::kMessageLogTag);
  const std::vector<std::string_view> items(argv, argv + argc);
  if (items.size() == 2 && items[1] == "--help") {
    std::fputs(kUsage, stdout);
    return kExitShown;
  }
  if (items.size() == 2 && items[1] == "--version") {
    std::printf("kvtmsg %s\n", KVT_VERSION);
    return kExitShown;
  }
  std::uint32_t code = 0;
  const bool expected = items.size() == kItemCount && items[1] == kvt::kNoticeCallerToken &&
                        items[2] == kvt::kNoticeProduct && ParseCode(items[3], &code);
  if (!expected) {
    Say(plat::LogLevel::Warning,
        "kvtmsg: unexpected command line; expected: <program> " +
            std::string(kvt::kNoticeCallerToken) + " " + kvt::kNoticeProduct +
            " <code> 0 <INI file name>; try 'kvtmsg --help'");
    WriteReport(items);
    return kExitBadCommandLine;
  }

  const std::string message = MessageFor(code);
  const std::string iniName(items[5]);
  Say(plat::LogLevel::Error, "kvtmsg: " + iniName + ": error " + std::to_string(code) + ": " +
                                 message);
  WriteReport(items);
  if (plat::DesktopAvailable()) {
    plat::MessageBox("Printer driver",
                     message + "\n\nError " + std::to_string(code) + " (" + iniName + ")");
  }
  return kExitShown;
}
