// Fuzz target for the despooler's caller-side readers of bytes it did not make itself: settings
// records given in memory, and the walks over a page index read back from the spool folder
// (the pre-scan, the close's clean-up walk, the arrangement of the open sheet and the reverse
// walk of the end of document). The walks must keep within the index, and every name they join
// must stay in the spool folder; nothing is deleted (the job keeps its files).
//
// Input: a selector byte, then the bytes. Selector % 3: 0 a settings record of that many bytes;
// 1 the records of a page index for the pre-scan, the clean-up walk and the arrangement of its
// last four page records; 2 the records of a reverse index for the end of the document.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "despool/end_of_document.h"
#include "despool/job.h"
#include "despool/job_lifecycle.h"
#include "despool/page_index.h"
#include "despool/settings.h"
#include "platform/files.h"

namespace kvt::fuzz {
namespace {

// The job's work stays in memory where the system has a memory file system: the spool folder,
// the temp folder and the registry that every job start reads all lie in one folder there
// (on a disk every run paid for file system journalling).
std::string MakeWorkFolder() {
  std::error_code error;
  const bool inMemory = std::filesystem::is_directory("/dev/shm", error) &&
                        access("/dev/shm", W_OK | X_OK) == 0;
  std::string pattern = std::string(inMemory ? "/dev/shm" : "/tmp") + "/kvt-walks-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) __builtin_trap();
  return pattern;
}

const std::string& SpoolFolder() {
  static const std::string folder = MakeWorkFolder();
  static const bool removedAtExit = [] {
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(SpoolFolder(), ignored);
    });
    return true;
  }();
  (void)removedAtExit;
  return folder;
}

// A signed index file holding `records`, open as the job holds its indexes.
plat::Handle WriteIndex(const char* name, const std::uint8_t* records, std::size_t size,
                        char* path) {
  std::snprintf(path, plat::kMaxPath, "%s/%s", SpoolFolder().c_str(), name);
  const plat::Handle file = plat::OpenFile(path, plat::kGenericRead | plat::kGenericWrite,
                                           plat::kShareNone, plat::Disposition::CreateAlways);
  if (file == plat::kInvalidHandle) __builtin_trap();
  std::uint32_t done = 0;
  plat::WriteFile(file, kPieceSignature, kSignatureSize, &done);
  if (size > 0) plat::WriteFile(file, records, static_cast<std::uint32_t>(size), &done);
  return file;
}

void Walk(std::uint8_t selector, const std::uint8_t* bytes, std::size_t size) {
  DespoolJob* job = StartDoc(plat::kNoHandle, 1, 1);
  if (job == nullptr) return;
  std::strcpy(job->spoolFolder, SpoolFolder().c_str());
  job->SetFlags(JobFlag::KeepFiles);
  switch (selector % 3) {
    case 0: {
      std::uint32_t taken = 0;
      if (WriteSettingsRecord(*job, bytes, static_cast<std::uint32_t>(size), &taken) &&
          (taken > size || taken < 1204)) {
        __builtin_trap();  // a record reported longer than the bytes given, or than its body
      }
      break;
    }
    case 1:
      job->indexFile = WriteIndex("IDX.TMP", bytes, size, job->indexPath);
      job->indexSize.store(static_cast<std::uint32_t>(size));
      PreScanIndex(*job);
      CleanUpIndex(*job, job->indexFile);
      job->pagesPerSheet = 4;
      ReorderSheetPages(*job);
      break;
    default:
      job->indexFile = WriteIndex("IDX.TMP", nullptr, 0, job->indexPath);
      job->reverseIndexFile = WriteIndex("REV.TMP", bytes, size, job->reverseIndexPath);
      job->reverseIndexSize = static_cast<std::uint32_t>(size);
      job->SetFlags(JobFlag::ReverseOrder);
      job->sheetsBefore = 1;  // pages were indexed
      EndDoc(*job);
      break;
  }
  CloseJob(job);
}

}  // namespace
}  // namespace kvt::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& folder = kvt::fuzz::SpoolFolder();
  setenv("TMPDIR", (folder + "/").c_str(), 1);
  setenv("KVT_REGISTRY", (folder + "/registry.db").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  kvt::fuzz::Walk(data[0], data + 1, size - 1);
  return 0;
}
