// Binding the job-control module and the output channel library at the first complete page.
#pragma once

#include "despool/job.h"

namespace kvt {

// Loads the job-control module (entries 1 to 4) and the output channel's start entry. False,
// after error notice 505, when a step fails; what was loaded stays loaded until the close.
bool BindJobModules(DespoolJob& job);

}  // namespace kvt
