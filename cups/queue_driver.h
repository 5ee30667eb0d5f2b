// What the CUPS filter runs a queue's jobs with: the driver that the queue's PPD names, else
// the sample driver installed with kvt, and the replay server installed beside kvt's programs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kvt::cups {

// The driver INI file named in the PPD text by a line
//   *kvtDriverIni: "/absolute/path/driver.ini"
// (the first such line). Nullopt when the PPD names none; an empty text when the line is not
// one of an absolute path in quotes.
std::optional<std::string> DriverIniOfPpd(std::string_view ppd);

// The queue's driver INI file: the one the PPD at `ppdPath` names (empty: no PPD), else the
// sample driver (driver.ini beside the filter in a build folder, else the installed one). An
// empty result, with `error` set to one line, when none can be found or the PPD cannot be read.
std::string QueueDriverIni(const std::string& ppdPath, std::string* error);

// The replay server the filter starts: kvcreplay.exe beside it (a build folder), else kvtreplay
// in the installed programs' folder.
std::string ServerProgram();

}  // namespace kvt::cups
