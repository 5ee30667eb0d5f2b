// The sweep of a spool folder before a job: the files that jobs left behind when their client
// and their server were both killed (pieces, reserved names, job records, page indexes).
#pragma once

#include <string>

namespace kvt::frontend {

// Removes the leftovers of dead jobs from `folder` and returns how many files went. A live job
// is told by its piece channel, which its client and its server hold; while any live job's
// record lies in `folder` (or a live channel does not tell its folder yet), nothing is removed.
// Files younger than a short grace are kept as well: they may be a job's that made its channel
// after the look for live jobs (or, records and rebuilt captures, before its channel exists).
int SweepSpoolFolder(const std::string& folder);

}  // namespace kvt::frontend
