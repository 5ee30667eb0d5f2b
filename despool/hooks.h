// The feature-module hooks: the job-language module at the start and end of the job's output,
// and the form module told of an aborted job.
#pragma once

#include "despool/job.h"

namespace kvt {

void RunJobLanguageHook(DespoolJob& job, bool start);
void NotifyFormAbort(DespoolJob& job);

}  // namespace kvt
