// The despooler's side of a job's outcome (see outcome.h).
#include "despool/outcome.h"

#include <string>

#include "common/error_notice.h"
#include "common/job_outcome.h"

namespace kvt {
namespace {

class OutcomeLock {
 public:
  explicit OutcomeLock(const DespoolJob& job) : job_(job) { job_.outcomeLock.Enter(); }
  ~OutcomeLock() { job_.outcomeLock.Leave(); }
  OutcomeLock(const OutcomeLock&) = delete;
  OutcomeLock& operator=(const OutcomeLock&) = delete;

 private:
  const DespoolJob& job_;
};

}  // namespace

void RaiseJobNotice(const DespoolJob& job, std::uint16_t code) {
  {
    OutcomeLock hold(job);
    AddOutcomeNotice(job.outcome, code);
  }
  DespoolerErrorNotice(job.iniPath, code);
}

void FailJobOutcome(DespoolJob& job, std::string_view reason, std::uint32_t page) {
  OutcomeLock hold(job);
  if (job.outcome.kind == JOB_OUTCOME_FAILED) return;
  job.outcome.kind = JOB_OUTCOME_FAILED;
  job.outcome.failedPage = page;
  SetOutcomeReason(job.outcome, reason);
}

std::string_view OutputFailureWords(plat::Error error) {
  switch (error) {
    case plat::Error::DiskFull:
      return "the output's file system is full";
    case plat::Error::TimedOut:
      return "the output stalled: nothing was taken within the stall limit";
    case plat::Error::AccessDenied:
      return "the output refused the write (access denied)";
    case plat::Error::Io:
      return "the output reported an input/output error (a reader gone, or a device failing)";
    default:
      return "the output could not be written";
  }
}

void NoteJobCaptured(DespoolJob& job, const char* path) {
  OutcomeLock hold(job);
  job.outcome.kind = JOB_OUTCOME_CAPTURED;
  SetOutcomeReason(job.outcome, std::string("the capture switch diverted the job into ") + path +
                                    "; nothing was printed");
}

JobOutcomeRecord ReportJobOutcome(DespoolJob& job) {
  OutcomeLock hold(job);
  JobOutcomeRecord record = job.outcome;
  record.magic = JOB_OUTCOME_MAGIC;
  record.version = JOB_OUTCOME_VERSION;
  if (record.kind == JOB_OUTCOME_FAILED) return record;
  if (job.HasFlag(JobFlag::Stopped)) {
    record.kind = JOB_OUTCOME_FAILED;
    std::string reason = "the despooler stopped the job";
    if (record.noticeCount > 0) reason += " (notice " + std::to_string(record.notices[0]) + ")";
    SetOutcomeReason(record, reason);
    return record;
  }
  if (job.HasFlag(JobFlag::Capture)) {
    if (record.kind != JOB_OUTCOME_CAPTURED) {
      SetOutcomeReason(record, "the capture switch diverted the job; nothing was printed");
    }
    record.kind = JOB_OUTCOME_CAPTURED;
    return record;
  }
  record.kind = JOB_OUTCOME_PRINTED;
  return record;
}

}  // namespace kvt
