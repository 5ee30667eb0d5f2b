// What a front-end program tells its user about a job's result: the exit status (exit_codes.h)
// and the lines to show, each one line that says what happened and, where it helps, what to do.
#pragma once

#include <string>
#include <vector>

#include "frontend/client.h"
#include "platform/console.h"

namespace kvt::frontend {

struct JobReport {
  int exitStatus = 0;
  std::vector<std::string> lines;  // without the program's prefix; warnings start "warning: "
};

// `interruption` is how the program was interrupted (None unless the result is Interrupted);
// `hadPages` whether the request held a page piece; `output` the output as the user knows it
// ("/srv/out.prn", "printer Office", "standard output"), named when the output failed.
JobReport ReportJob(const JobResult& result, plat::Interruption interruption, bool hadPages,
                    const std::string& output = {});

// Plain words for an error notice code, for lines that name notices.
const char* NoticeWords(std::uint16_t code);

}  // namespace kvt::frontend
