// kvtcancel's request (see cancel_request.h). Only ids that the server's table lists are ever
// joined into an object name.
#include "tools/jobs/cancel_request.h"

#include "platform/handle.h"
#include "platform/sync.h"
#include "tools/jobs/job_listing.h"

namespace kvt::tools {
namespace {

bool SetNamedEvent(const std::string& name) {
  const plat::Handle event = plat::OpenEvent(name.c_str());
  if (event == plat::kNoHandle) return false;
  const bool set = plat::SetEvent(event);
  plat::CloseHandle(event);
  return set;
}

}  // namespace

CancelAnswer RequestCancel(const std::vector<JobStatus>& jobs, const std::string& id) {
  const JobStatus* job = FindJob(jobs, id);
  // An entry without its event has just ended.
  if (job == nullptr || !SetNamedEvent(JOB_CANCEL_EVENT_BASE + job->id)) {
    return CancelAnswer::NotFound;
  }
  return CancelAnswer::Requested;
}

bool WakeCancelListener() { return SetNamedEvent(JOB_CANCEL_WAKE_NAME); }

}  // namespace kvt::tools
