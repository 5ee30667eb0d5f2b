// kvtcancel's request to the replay server: the job's own cancel event, then the server's
// wake-up (see kvt/job_status_table.h).
#pragma once

#include <string>
#include <vector>

#include "common/job_status.h"

namespace kvt::tools {

enum class CancelAnswer {
  Requested,  // the job's worker has been asked; it stops at its next page boundary
  NotFound,   // no such job of this user on the running server (or none runs)
};

// Asks for the job `id` (regardless of case) of `jobs`, as read from the running server.
CancelAnswer RequestCancel(const std::vector<JobStatus>& jobs, const std::string& id);

// After the jobs' events are set, the server's listener is woken once: kvt::WakeCancelListener.

}  // namespace kvt::tools
