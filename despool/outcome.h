// The job's outcome as the despooler knows it: the notices it raised, the first failure with its
// reason, and the capture file a captured job went to. Both of the job's threads report here;
// DrvSplJobOutcome hands the result to the server (kvt/job_outcome.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "despool/job.h"
#include "kvt/job_outcome.h"
#include "platform/error.h"

namespace kvt {

// Raises the error notice `code` for the job and counts it in the job's outcome.
void RaiseJobNotice(const DespoolJob& job, std::uint16_t code);

// Marks the job failed with `reason` (one line, plain words) and the page it failed at (0: no
// page). The first failure is the one reported; later ones only follow from it.
void FailJobOutcome(DespoolJob& job, std::string_view reason, std::uint32_t page = 0);

// Marks the job failed because the output refused a write (at `page`) or its close (page 0):
// what happened, from the platform's error, and what to do, flagged as the output's failure.
void FailJobOutput(DespoolJob& job, plat::Error error, std::uint32_t page);

// Keeps `reason` (one line) as why this thread's DrvSplStartDoc refuses the job it is starting;
// DrvSplJobOutcome with a null job hands it to the server. Each DrvSplStartDoc forgets the last.
void RefuseJobStart(std::string_view reason);
// The reason kept by RefuseJobStart on this thread since its last DrvSplStartDoc, as a failed
// outcome; false when there is none.
bool TakeStartRefusal(JobOutcomeRecord* record);
void ForgetStartRefusal();

// Marks the job as diverted into the capture file at `path`.
void NoteJobCaptured(DespoolJob& job, const char* path);

// The outcome as it stands: failed when a failure was reported or the job was stopped,
// captured when the capture switch took it, else printed. The notices are listed in any case.
JobOutcomeRecord ReportJobOutcome(DespoolJob& job);

}  // namespace kvt
