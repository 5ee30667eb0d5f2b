// kvtcancel's request (see cancel_request.h). Only ids that the server's table lists are ever
// joined into an object name.
#include "tools/jobs/cancel_request.h"

#include "platform/handle.h"
#include "platform/sync.h"
#include "tools/jobs/job_listing.h"

namespace kvt::tools {

CancelAnswer RequestCancel(const std::vector<JobStatus>& jobs, const std::string& id) {
  const JobStatus* job = FindJob(jobs, id);
  // An entry without its event has just ended.
  if (job == nullptr || !SetJobCancelEvent(job->id)) return CancelAnswer::NotFound;
  return CancelAnswer::Requested;
}

}  // namespace kvt::tools
