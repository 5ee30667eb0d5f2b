// kvtsubmit's job id line and JSON summary (see job_summary.h).
#include "frontend/job_summary.h"

#include "modules/kvtdecode/json_text.h"

namespace kvt::frontend {

std::string JobIdLine(const std::string& jobId, const std::string& document) {
  return "kvtsubmit: job " + jobId + " (" + document + ")\n";
}

// An Ok result is "printed" whatever its outcome field says. Aborted and Cancelled both become
// "cancelled", and any unlisted outcome becomes "failed".
const char* OutcomeName(const JobResult& result) {
  if (result.Ok()) return "printed";
  switch (result.outcome) {
    case JobOutcome::Interrupted: return "interrupted";
    case JobOutcome::Aborted:
    case JobOutcome::Cancelled: return "cancelled";
    case JobOutcome::Captured: return "captured";
    default: return "failed";
  }
}

// Every text field goes through JsonString for quoting and escaping, while pages is written as a
// bare number.
std::string JobSummaryJson(const JobResult& result, std::size_t pages, const std::string& output) {
  using decode::JsonString;
  return "{\"id\":" + JsonString(result.jobId) + ",\"outcome\":" +
         JsonString(OutcomeName(result)) + ",\"pages\":" + std::to_string(pages) +
         ",\"output\":" + JsonString(output) + ",\"reason\":" + JsonString(result.reason) + "}";
}

}  // namespace kvt::frontend
