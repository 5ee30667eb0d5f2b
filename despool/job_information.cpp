// The job and printer information, asked of the spooler under the spool mutex that serialises
// every spooler call of the system's programs. The mutex is waited for at most the stall limit:
// a job that cannot have it goes on without the information rather than wait on another job.
#include "despool/job_information.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "common/object_names.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/output_target.h"
#include "platform/paths.h"
#include "platform/spooler.h"
#include "platform/sync.h"
#include "platform/user.h"

namespace kvt {
namespace {

// Copies `text` into a field of `width` bytes, cut to width - 1 characters.
template <std::size_t width>
void CopyCut(char (&field)[width], const char* text) {
  const std::size_t length = strnlen(text, width - 1);
  std::memcpy(field, text, length);
  field[length] = '\0';
}

// The spool mutex, held from a successful open and wait (at most the stall limit) to the end of
// scope.
class SpoolMutexHold {
 public:
  SpoolMutexHold() : mutex_(plat::OpenMutex(kSpoolMutexName)) {
    if (mutex_ == plat::kNoHandle) return;
    const plat::WaitResult result = plat::Wait(mutex_, plat::OutputStallLimitMs());
    held_ = result == plat::WaitResult::Signalled;
    // An abandoned mutex is owned all the same, but what its owner was doing is unknown:
    // it is given back and the spooler left alone.
    if (result == plat::WaitResult::Abandoned) plat::ReleaseMutex(mutex_);
  }
  ~SpoolMutexHold() {
    if (held_) plat::ReleaseMutex(mutex_);
    if (mutex_ != plat::kNoHandle) plat::CloseHandle(mutex_);
  }
  SpoolMutexHold(const SpoolMutexHold&) = delete;
  SpoolMutexHold& operator=(const SpoolMutexHold&) = delete;
  bool Held() const { return held_; }

 private:
  plat::Handle mutex_;
  bool held_ = false;
};

void FillPrinterInfo(DespoolJob& job) {
  plat::PrinterInfo info{};
  if (!plat::GetPrinterInfo(job.outputHandle, &info)) return;
  CopyCut(job.jobDetails.portName, info.portName);
  CopyCut(job.jobDetails.comment, info.comment);
}

void FillJobInfo(DespoolJob& job) {
  plat::JobInfo info{};
  if (!plat::GetJobInfo(job.outputHandle, job.jobId, &info)) return;
  JobDetails& details = job.jobDetails;
  job.submittedTime = info.submitted;
  CopyCut(details.printerName, info.printerName);
  CopyCut(details.machineName, info.machineName);
  CopyCut(details.userName, info.userName);
  CopyCut(details.documentName, info.documentName);
  CopyCut(details.driverName, info.driverName);
  CopyCut(details.systemName, JOB_DETAILS_SYSTEM_NAME);

  const std::size_t baseLength = std::strlen(kDriverKeyBase);
  std::memcpy(job.registryKeyPath, kDriverKeyBase, baseLength);
  const std::size_t nameLength =
      strnlen(details.driverName, sizeof job.registryKeyPath - 1 - baseLength);
  std::memcpy(job.registryKeyPath + baseLength, details.driverName, nameLength);
  job.registryKeyPath[baseLength + nameLength] = '\0';

  details.priority = info.priority;
  details.totalPages = info.totalPages;
  // Invalid zones keep UTC; dates the calendar cannot convert give an all-zero record.
  const plat::SystemTime local = plat::UtcRecordToLocal(info.submitted);
  static_assert(sizeof local == sizeof details.submittedLocal);
  std::memcpy(details.submittedLocal, &local, sizeof local);
}

// A driver folder longer than the field is no folder the job could use: the field stays empty.
void FillDriverDirectory(DespoolJob& job) {
  const std::unique_ptr<char[]> folder = GetDriverDirectory(job.outputHandle);
  if (folder == nullptr) return;
  const std::size_t length = std::strlen(folder.get());
  if (length >= sizeof job.driverDirectory) return;
  std::memcpy(job.driverDirectory, folder.get(), length + 1);
}

}  // namespace

void ReadJobInfo(DespoolJob& job) {
  const SpoolMutexHold hold;
  if (!hold.Held()) return;
  FillPrinterInfo(job);
  FillJobInfo(job);
  FillDriverDirectory(job);
}

void NameJobWithoutSpooler(DespoolJob& job, const char* documentName) noexcept {
  JobDetails& details = job.jobDetails;
  if (documentName == nullptr || details.documentName[0] != '\0' || details.userName[0] != '\0') {
    return;
  }
  CopyCut(details.documentName, documentName);
  try {
    CopyCut(details.userName, plat::CurrentUserName().c_str());
  } catch (...) {  // memory: the user stays unnamed
  }
}

std::unique_ptr<char[]> GetDriverDirectory(plat::Handle printer) {
  std::uint32_t needed = 0;
  if (plat::GetPrinterDriverPath(printer, nullptr, 0, &needed) ||
      plat::LastError() != plat::Error::BufferTooSmall || needed == 0) {
    return nullptr;
  }
  std::unique_ptr<char[]> path(new (std::nothrow) char[needed]);
  if (path == nullptr || !plat::GetPrinterDriverPath(printer, path.get(), needed)) return nullptr;

  // Forward, so that the second byte of a double-byte character is never taken for a `\`.
  std::size_t cut = 0;
  for (std::size_t i = 0; path[i] != '\0'; ++i) {
    const char c = path[i];
    if (i > 0 && (c == '\\' || c == '/')) cut = i + 1;
    if (plat::IsLeadByte(static_cast<unsigned char>(c)) && path[i + 1] != '\0') ++i;
  }
  if (cut != 0) path[cut] = '\0';
  return path;
}

}  // namespace kvt
