// The despooler's side of a job's outcome (see outcome.h).
#include "despool/outcome.h"

#include <string>

#include "common/error_notice.h"
#include "common/job_outcome.h"
#include "common/output_failure.h"

namespace kvt {
namespace {

// Scoped hold on the job's outcome lock: entered when built, left when destroyed; copying is
// deleted so each hold leaves the lock exactly once.
class OutcomeLock {
 public:
  explicit OutcomeLock(const DespoolJob& job) : job_(job) { job_.outcomeLock.Enter(); }
  ~OutcomeLock() { job_.outcomeLock.Leave(); }
  OutcomeLock(const OutcomeLock&) = delete;
  OutcomeLock& operator=(const OutcomeLock&) = delete;

 private:
  const DespoolJob& job_;
};

// The first failure is the one reported.
void MarkFailed(DespoolJob& job, std::string_view reason, std::uint32_t page, std::uint16_t flags) {
  OutcomeLock hold(job);
  // Once failed, later calls change nothing: their reason, page and flags are dropped. The first
  // call's flags are OR-ed into any already set.
  if (job.outcome.kind == JOB_OUTCOME_FAILED) return;
  job.outcome.kind = JOB_OUTCOME_FAILED;
  job.outcome.failedPage = page;
  job.outcome.flags = static_cast<std::uint16_t>(job.outcome.flags | flags);
  SetOutcomeReason(job.outcome, reason);
}

}  // namespace

// Only the record is updated under the lock; the lock is left before the error notice itself is
// raised.
void RaiseJobNotice(const DespoolJob& job, std::uint16_t code) {
  {
    OutcomeLock hold(job);
    AddOutcomeNotice(job.outcome, code);
  }
  DespoolerErrorNotice(job.iniPath, code);
}

void FailJobOutcome(DespoolJob& job, std::string_view reason, std::uint32_t page) {
  MarkFailed(job, reason, page, 0);
}

void FailJobOutput(DespoolJob& job, plat::Error error, std::uint32_t page) {
  const OutputFailureText failure = DescribeOutputFailure(error);
  std::string reason = page != 0 ? "page " + std::to_string(page) + ": " : std::string();
  reason += failure.what;
  if (page == 0) reason += " (at the output's close)";
  reason += "; ";
  reason += failure.toDo;
  MarkFailed(job, reason, page, JOB_OUTCOME_FLAG_OUTPUT);
}

namespace {
// One reason per thread, so a refusal on one thread never reaches another thread's start.
thread_local std::string startRefusal;
}  // namespace

void RefuseJobStart(std::string_view reason) {
  try {
    startRefusal.assign(reason);
  } catch (...) {  // memory: the server says the start failed, without the reason
  }
}

// An empty string means no refusal, so an empty reason reports nothing. Clearing after the take
// makes a second call return false.
bool TakeStartRefusal(JobOutcomeRecord* record) {
  if (startRefusal.empty()) return false;
  *record = JobOutcomeRecord{};
  record->magic = JOB_OUTCOME_MAGIC;
  record->version = JOB_OUTCOME_VERSION;
  record->kind = JOB_OUTCOME_FAILED;
  SetOutcomeReason(*record, startRefusal);
  startRefusal.clear();
  return true;
}

void ForgetStartRefusal() { startRefusal.clear(); }

void NoteJobCaptured(DespoolJob& job, const char* path) {
  OutcomeLock hold(job);
  job.outcome.kind = JOB_OUTCOME_CAPTURED;
  SetOutcomeReason(job.outcome, std::string("the capture switch diverted the job into ") + path +
                                    "; nothing was printed");
}

// Works on a copy, so job.outcome stays unchanged. Precedence: a recorded failure, then Stopped,
// then Capture, else printed.
JobOutcomeRecord ReportJobOutcome(DespoolJob& job) {
  OutcomeLock hold(job);
  JobOutcomeRecord record = job.outcome;
  record.magic = JOB_OUTCOME_MAGIC;
  record.version = JOB_OUTCOME_VERSION;
  if (record.kind == JOB_OUTCOME_FAILED) return record;
  if (job.HasFlag(JobFlag::Stopped)) {
    record.kind = JOB_OUTCOME_FAILED;
    std::string reason = "the despooler stopped the job";
    // For example "the despooler stopped the job (notice 505); submit the job again", citing only
    // the first notice.
    if (record.noticeCount > 0) reason += " (notice " + std::to_string(record.notices[0]) + ")";
    reason += "; submit the job again";
    SetOutcomeReason(record, reason);
    return record;
  }
  if (job.HasFlag(JobFlag::Capture)) {
    // Keeps the reason with the capture path from NoteJobCaptured when one was set.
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
