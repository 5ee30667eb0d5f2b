// The despooler's exported entries. Each is a plain C function that never throws: a failure
// inside (memory included) takes the entry's documented failure result. A null job is accepted
// by every entry but DrvSplStartDoc.
#include <cstdint>
#include <exception>
#include <type_traits>

#include "common/despooler_entries.h"
#include "despool/capture.h"
#include "despool/end_of_document.h"
#include "despool/job_information.h"
#include "despool/job_lifecycle.h"
#include "despool/outcome.h"
#include "despool/page_index.h"
#include "despool/settings.h"
#include "kvt/job_outcome.h"
#include "platform/module_exports.h"

using kvt::DespoolJob;
using kvt::JobFlag;

namespace {

DespoolJob* JobOf(void* handle) { return static_cast<DespoolJob*>(handle); }

template <typename Call>
std::uint32_t Guarded(Call call) noexcept {
  try {
    return call() ? 1u : 0u;
  } catch (...) {
    return 0;
  }
}

template <typename Call>
void GuardedVoid(Call call) noexcept {
  try {
    call();
  } catch (...) {
  }
}

// Entries that take input after the job has stopped (or form output has taken its page)
// accept it and do nothing.
bool InputIgnored(const DespoolJob& job) {
  return job.HasFlag(JobFlag::Stopped) || job.HasFlag(JobFlag::InputClosed);
}

}  // namespace

extern "C" {

KVT_MODULE_EXPORT void* DrvSplStartDoc(std::uint32_t outputHandle, std::uint32_t jobId,
                                       std::uint32_t modeWord) noexcept {
  try {
    return kvt::StartDoc(outputHandle, jobId, modeWord);
  } catch (...) {
    return nullptr;
  }
}

KVT_MODULE_EXPORT std::uint32_t DrvSplSetDevmode(void* handle, const char* path,
                                                 std::uint32_t type) noexcept {
  DespoolJob* job = JobOf(handle);
  if (job == nullptr) return 0;
  return Guarded([&] { return kvt::SetDevmode(*job, path, type); });
}

KVT_MODULE_EXPORT std::uint32_t DrvSplWritePrinter(void* handle, const void* data,
                                                   std::uint32_t count,
                                                   std::uint32_t* taken) noexcept {
  DespoolJob* job = JobOf(handle);
  if (job == nullptr) return 0;
  return Guarded([&] {
    if (job->HasFlag(JobFlag::Capture)) return kvt::CaptureWrite(*job, data, count, taken);
    if (InputIgnored(*job)) return true;
    if (job->HasFlag(JobFlag::PageOpen)) return kvt::WritePageData(*job, data, count, taken);
    return kvt::WriteSettingsRecord(*job, static_cast<const unsigned char*>(data), count,
                                    taken);
  });
}

KVT_MODULE_EXPORT std::uint32_t DrvSplStartPage(void* handle, const char* path) noexcept {
  DespoolJob* job = JobOf(handle);
  if (job == nullptr) return 0;
  return Guarded([&] { return kvt::StartPage(*job, path); });
}

KVT_MODULE_EXPORT std::uint32_t DrvSplEndPage(void* handle) noexcept {
  DespoolJob* job = JobOf(handle);
  if (job == nullptr) return 0;
  return Guarded([&] { return kvt::EndPage(*job); });
}

KVT_MODULE_EXPORT void DrvSplEndDoc(void* handle) noexcept {
  if (DespoolJob* job = JobOf(handle)) GuardedVoid([&] { kvt::EndDoc(*job); });
}

KVT_MODULE_EXPORT void DrvSplAbort(void* handle) noexcept {
  if (DespoolJob* job = JobOf(handle)) GuardedVoid([&] { kvt::AbortJob(*job); });
}

// Optional: the document name of a job printed to a file (the spooler names the others).
KVT_MODULE_EXPORT void DrvSplDocumentName(void* handle, const char* documentName) noexcept {
  if (DespoolJob* job = JobOf(handle)) kvt::NameJobWithoutSpooler(*job, documentName);
}

// Optional: where the job reports its progress to the server, which may ask through it that
// the job stop between pages. Set once, before the first page.
KVT_MODULE_EXPORT void DrvSplJobProgress(void* handle, JobProgress* progress) noexcept {
  if (DespoolJob* job = JobOf(handle)) job->progress.store(progress);
}

// The outcome as the despooler knows it; a worker still running is asked to stop first (the
// job is over once the server asks), within the close's bound.
KVT_MODULE_EXPORT std::uint32_t DrvSplJobOutcome(void* handle, JobOutcomeRecord* outcome) noexcept {
  DespoolJob* job = JobOf(handle);
  if (job == nullptr || outcome == nullptr) return 0;
  return Guarded([&] {
    const bool ended = kvt::EndWorker(*job, true);
    *outcome = kvt::ReportJobOutcome(*job);
    if (!ended) outcome->flags |= JOB_OUTCOME_FLAG_ABANDONED;
    return true;
  });
}

KVT_MODULE_EXPORT void DrvSplClose(void* handle) noexcept {
  GuardedVoid([&] { kvt::CloseJob(JobOf(handle)); });
}

}  // extern "C"

// The entries have exactly the types the replay server binds.
static_assert(std::is_convertible_v<decltype(&DrvSplStartDoc), kvt::DrvSplStartDocEntry>);
static_assert(std::is_convertible_v<decltype(&DrvSplSetDevmode), kvt::DrvSplSetDevmodeEntry>);
static_assert(
    std::is_convertible_v<decltype(&DrvSplWritePrinter), kvt::DrvSplWritePrinterEntry>);
static_assert(std::is_convertible_v<decltype(&DrvSplStartPage), kvt::DrvSplStartPageEntry>);
static_assert(std::is_convertible_v<decltype(&DrvSplEndPage), kvt::DrvSplEndPageEntry>);
static_assert(std::is_convertible_v<decltype(&DrvSplEndDoc), kvt::DrvSplEndDocEntry>);
static_assert(std::is_convertible_v<decltype(&DrvSplAbort), kvt::DrvSplAbortEntry>);
static_assert(std::is_convertible_v<decltype(&DrvSplClose), kvt::DrvSplCloseEntry>);
static_assert(std::is_convertible_v<decltype(&DrvSplJobProgress), DrvSplJobProgressEntry>);
static_assert(
    std::is_convertible_v<decltype(&DrvSplDocumentName), kvt::DrvSplDocumentNameEntry>);
static_assert(std::is_convertible_v<decltype(&DrvSplJobOutcome), DrvSplJobOutcomeEntry>);
