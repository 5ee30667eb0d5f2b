// The feature-module hooks: the job-language module at the start and end of the job's output,
// and the form module told of an aborted job.
#pragma once

#include "despool/job.h"

namespace kvt {

// Called by the replay worker with `start` after the output channel is open and before any
// page, and without it after the last page, before the channel closes. Loads the job-language
// module for this call only (a job without one runs without it, silently) and hands it the
// job details with a ModelData copy that lives for the call; notice 505 when the resource
// module or the model's data is missing.
void RunJobLanguageHook(DespoolJob& job, bool start);
// Tells the form module that a job with form output was aborted; does nothing for a job
// without it. Raises no notice.
void NotifyFormAbort(DespoolJob& job);

}  // namespace kvt
