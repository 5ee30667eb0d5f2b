// How kvtq shows the jobs of the status table: a table for people, or one JSON object a line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/job_status.h"

namespace kvt::tools {

// A header line and one line per job, columns aligned; "no jobs\n" when there are none.
std::string JobTable(const std::vector<JobStatus>& jobs);

// One JSON object, without a line break, with the keys id, state, user, document,
// destination, started (UTC, ISO 8601), pages_indexed, pages_printed, copies_done, copies,
// queue_place (1 for the next waiting job to get a worker slot; 0 when not waiting).
std::string JobJson(const JobStatus& job);

// The job whose id is `id` (regardless of case), or null.
const JobStatus* FindJob(const std::vector<JobStatus>& jobs, std::string_view id);

}  // namespace kvt::tools
