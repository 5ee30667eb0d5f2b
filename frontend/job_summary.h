// kvtsubmit's report of a job for scripts: the job's id on the error output when the server
// has been told of it, and with --json one JSON object as the last line of the output.
#pragma once

#include <cstddef>
#include <string>

#include "frontend/client.h"

namespace kvt::frontend {

// "kvtsubmit: job ID (DOCUMENT)", with its line break.
std::string JobIdLine(const std::string& jobId, const std::string& document);

// "printed", "cancelled", "interrupted" or "failed".
const char* OutcomeName(const JobResult& result);

// {"id":…,"outcome":…,"pages":N,"output":…,"reason":…}: `pages` the page pieces sent, `output`
// the file or printer the job went to; the reason is empty for a printed job. No line break.
std::string JobSummaryJson(const JobResult& result, std::size_t pages, const std::string& output);

}  // namespace kvt::frontend
