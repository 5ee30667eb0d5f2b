// The system log through syslog(3).
//
// How it works: every call sends one line with the user facility under the program's name:
// the running program's file name unless SetSystemLogName has called openlog with another.
// Not supported: choosing the facility, and learning whether the line arrived; without a log
// daemon the line is lost.
#include <syslog.h>

#include <string>

#include "platform/log.h"

namespace plat {

void SystemLog(LogLevel level, std::string_view text) {
  int priority = LOG_INFO;
  if (level == LogLevel::Error) priority = LOG_ERR;
  if (level == LogLevel::Warning) priority = LOG_WARNING;
  try {
    std::string line(text);
    for (char& c : line) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    syslog(LOG_USER | priority, "%s", line.c_str());
  } catch (const std::exception&) {  // no memory for the line: it is lost, as documented
  }
}

void SetSystemLogName(std::string_view name) {
  static std::string kept;  // the C library keeps the pointer, not the text
  try {
    kept = name;
  } catch (const std::exception&) {
    return;  // the program's file name stays
  }
  openlog(kept.c_str(), LOG_PID, LOG_USER);
}

}  // namespace plat
