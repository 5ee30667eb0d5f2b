// Page capture and the page index. Every walk over index bytes follows the index grammar
// (ReadIndexRecord): a name or a count may hold any byte value, so no record start is ever
// found by searching for a byte.
#include "despool/page_index.h"

#include <array>
#include <cstring>

#include "common/byte_order.h"
#include "common/error_notice.h"
#include "common/spool_name.h"
#include "despool/capture.h"
#include "despool/job_modules.h"
#include "despool/job_progress.h"
#include "despool/job_lifecycle.h"
#include "despool/outcome.h"
#include "despool/page_index_records.h"
#include "despool/replay_worker.h"
#include "despool/signed_mapping.h"
#include "despool/spool_files.h"
#include "platform/files.h"
#include "platform/mapping.h"
#include "platform/thread.h"

namespace kvt {
namespace {

constexpr std::uint64_t kLargestIndex = 0xFFFFFFFFull;  // an index must stay mappable
constexpr std::size_t kCopyChunk = 64 * 1024;

class IndexLockHolder {
 public:
  explicit IndexLockHolder(DespoolJob& job) : lock_(job.indexLock) { lock_.Enter(); }
  ~IndexLockHolder() { lock_.Leave(); }
  IndexLockHolder(const IndexLockHolder&) = delete;
  IndexLockHolder& operator=(const IndexLockHolder&) = delete;

 private:
  plat::Lock& lock_;
};

bool UsesReverseIndex(const DespoolJob& job, IndexTarget target) {
  return target == IndexTarget::Reverse ||
         (target == IndexTarget::Current && job.HasFlag(JobFlag::ReverseOrder));
}

// Writes at the index's counted end, so that bytes of an earlier write that failed halfway are
// overwritten and never become records.
bool WriteRecords(plat::Handle file, std::uint32_t counted, const void* bytes,
                  std::size_t length) {
  if (kSignatureSize + counted + length > kLargestIndex) return false;
  std::uint32_t done = 0;
  return plat::SeekFile(file, kSignatureSize + counted, plat::SeekFrom::Begin, nullptr) &&
         plat::WriteFile(file, bytes, static_cast<std::uint32_t>(length), &done) &&
         done == length;
}

plat::Handle CreateIndex(DespoolJob& job, char* path) {
  const plat::Handle file = CreateSpoolTempFile(job, path, plat::kMaxPath, "DSP",
                                                plat::kGenericRead | plat::kGenericWrite, true);
  return file == plat::kInvalidHandle ? plat::kNoHandle : file;
}

// ---- Linked file ----

// A network path on this platform: a `\\server\share` name, or a file on a network file
// system, whether reached through a drive or a host path.
bool IsNetworkPath(const char* path) {
  return (path[0] == '\\' && path[1] == '\\') || plat::IsOnNetworkFileSystem(path);
}

bool CopyFileContents(const char* from, const char* to) {
  const plat::Handle source = plat::OpenFile(from, plat::kGenericRead, plat::kShareRead,
                                             plat::Disposition::OpenExisting);
  if (source == plat::kInvalidHandle) return false;
  const plat::Handle target = plat::OpenFile(to, plat::kGenericWrite, plat::kShareNone,
                                             plat::Disposition::CreateAlways);
  void* chunk = target == plat::kInvalidHandle ? nullptr : AllocateBlock(kCopyChunk);
  bool copied = chunk != nullptr;
  for (std::uint32_t got = 0; copied; ) {
    copied = plat::ReadFile(source, chunk, kCopyChunk, &got);
    if (!copied || got == 0) break;
    std::uint32_t put = 0;
    copied = plat::WriteFile(target, chunk, got, &put) && put == got;
  }
  ReleaseBlock(chunk);
  if (target != plat::kInvalidHandle) plat::CloseHandle(target);
  plat::CloseHandle(source);
  return copied;
}

// Makes the job's linked file local before printing starts: a file on a network path is copied
// into a "DSP" temp file in the spool folder, whose path then stands in jobLinkBlock. A copy
// that fails, or a path without its terminator, turns the linked file off for the job.
void MakeLinkedFileLocal(DespoolJob& job) {
  char* linkPath =
      reinterpret_cast<char*>(job.jobLinkBlock + (header::kLinkPath - header::kLinkBlock));
  if (std::memchr(linkPath, 0, header::kLinkPathSize) == nullptr) {
    job.jobLinkFlag = 0;
    return;
  }
  if (!IsNetworkPath(linkPath)) return;
  char original[header::kLinkPathSize];
  std::memcpy(original, linkPath, sizeof original);
  char copyPath[plat::kMaxPath];
  if (plat::GetPrivateTempFileName(job.spoolFolder, "DSP", copyPath, sizeof copyPath) == 0) {
    job.jobLinkFlag = 0;
    return;
  }
  std::memset(linkPath, 0, header::kLinkPathSize);
  std::memcpy(linkPath, copyPath, std::strlen(copyPath) + 1);
  if (!CopyFileContents(original, copyPath)) {
    job.jobLinkFlag = 0;
    DeleteSpoolFile(job, copyPath);
  }
}

// ---- Pre-scan ----

bool ReadPageHeader(const DespoolJob& job, std::string_view name,
                    unsigned char (&header)[kPageHeaderSize]) {
  char path[plat::kMaxPath];
  // Names read by the grammar end in their NUL inside the index.
  if (!JoinPath(path, sizeof path, job.spoolFolder, name.data())) return false;
  const plat::Handle page = plat::OpenFile(path, plat::kGenericRead, plat::kShareNone,
                                           plat::Disposition::OpenExisting,
                                           plat::kAttributeTemporary);
  if (page == plat::kInvalidHandle) return false;
  std::uint32_t done = 0;
  const bool read = plat::ReadFile(page, header, kPageHeaderSize, &done) &&
                    done == kPageHeaderSize;
  plat::CloseHandle(page);
  return read;
}

// Reads the header of the first named page of every sheet; the first header of the job gives
// the job-level linked-file values.
bool PreScanOne(DespoolJob& job, plat::Handle index, std::uint32_t counted) {
  if (counted == 0) return true;
  const SignedMapping mapping(index, false);
  if (!mapping.Mapped()) return false;
  const std::span<const unsigned char> records = mapping.Records(counted);
  bool intact = true;
  bool restOfSheet = false;
  for (std::size_t offset = 0; offset < records.size();) {
    const IndexRecord record = ReadIndexRecord(records, offset);
    switch (record.kind) {
      case IndexRecord::Kind::Page:
        // A blank page has no piece: the sheet's next named page is read instead.
        if (restOfSheet || record.name.empty()) break;
        restOfSheet = true;
        if (unsigned char header[kPageHeaderSize]; !ReadPageHeader(job, record.name, header)) {
          intact = false;
        } else if (!job.HasFlag(JobFlag::FirstPageSeen)) {
          job.SetFlags(JobFlag::FirstPageSeen);
          job.jobLinkFlag = LoadLe32(header + header::kLinkFlag);
          std::memcpy(job.jobLinkBlock, header + header::kLinkBlock, kLinkBlockSize);
          if (job.jobLinkFlag == 1) MakeLinkedFileLocal(job);
        }
        break;
      case IndexRecord::Kind::EndOfSheet:
        restOfSheet = false;
        break;
      case IndexRecord::Kind::EndOfDocument:
      case IndexRecord::Kind::CollatedCopies:
        break;
      case IndexRecord::Kind::Damaged:
        intact = false;
        break;
      case IndexRecord::Kind::Truncated:
        return false;  // a name runs to the end: nothing after it is a record
    }
    offset += record.size;
  }
  return intact;
}

// ---- Arranged sheets ----

// The new order of an arranged sheet, 0-based into its page records; null for a combination
// that leaves the sheet as it is.
const std::uint8_t* ArrangedOrder(std::uint32_t pagesPerSheet, std::uint16_t arrangement) {
  static constexpr std::uint8_t kTwo[] = {1, 0};
  static constexpr std::uint8_t kFourEven[] = {2, 1, 0, 3};
  static constexpr std::uint8_t kFourOdd[] = {1, 2, 3, 0};
  if (pagesPerSheet == 2) return kTwo;
  if (pagesPerSheet != 4) return nullptr;
  if (arrangement == 0 || arrangement == 2) return kFourEven;
  if (arrangement == 1 || arrangement == 3) return kFourOdd;
  return nullptr;
}

bool StartPrinting(DespoolJob& job) {
  if (!PreScanIndex(job)) {
    RaiseJobNotice(job, kNoticeReplay);
    return false;
  }
  if (!BindJobModules(job)) return false;  // it has raised its notice
  const plat::Handle thread = plat::StartThread(&IndexReplayWorker, &job);
  if (thread == plat::kNoHandle) {
    RaiseJobNotice(job, kNoticeReplay);
    return false;
  }
  job.workerThread = thread;
  return true;
}

}  // namespace

bool StartPage(DespoolJob& job, const char* path) {
  job.ClearFlags(JobFlag::SettingsPending);
  if (job.HasFlag(JobFlag::Capture)) return CapturePage(job, path);
  if (job.HasFlag(JobFlag::Stopped) || job.HasFlag(JobFlag::InputClosed)) {
    NoteUntouchedPiece(job, path);
    return true;
  }
  // Only a caller that breaks the order gets here; its page would start a second worker.
  if (job.HasFlag(JobFlag::DocumentEnded)) return false;
  // The index names the piece by its leaf; a leaf that readers of the index would refuse (or
  // an empty one, which means a blank page) is refused here, like a piece that cannot be opened.
  char leaf[plat::kMaxPath];
  if (path == nullptr || std::strlen(path) >= plat::kMaxPath ||
      !BuildLeafName(leaf, sizeof leaf, path) || !IsSafeSpoolName(leaf)) {
    return false;
  }

  job.SetFlags(JobFlag::PageOpen);
  std::memcpy(job.pagePath, path, std::strlen(path) + 1);
  CloseFileField(&job.pageFile);  // a page started before and never ended
  const plat::Handle page = plat::OpenFile(path, plat::kGenericWrite, plat::kShareNone,
                                           plat::Disposition::OpenExisting,
                                           plat::kAttributeTemporary);
  if (page == plat::kInvalidHandle) return false;
  job.pageFile = page;

  unsigned char* header = job.pageHeaderImage;
  std::uint32_t linkFlag = 0;
  if (job.NoPageIndexed()) {
    linkFlag = job.HasFlag(JobFlag::LinkEnabled) ? 1 : 0;
    job.jobLinkFlag = linkFlag;
    std::memcpy(job.jobLinkBlock, header + header::kLinkBlock, kLinkBlockSize);
  } else if (!job.HasFlag(JobFlag::LinkFirstPageOnly)) {
    linkFlag = job.jobLinkFlag;
  }
  StoreLe32(header + header::kLinkFlag, linkFlag);
  std::memcpy(header + header::kLinkBlock, job.jobLinkBlock, kLinkBlockSize);

  std::uint32_t done = 0;
  if (!plat::WriteFile(page, header, kPageHeaderSize, &done) || done != kPageHeaderSize) {
    RaiseJobNotice(job, kNoticeSpoolFile);
    return false;
  }

  if (!IsOpenFile(job.indexFile)) {
    job.indexSize.store(0);
    job.openSheetStart = 0;
    job.indexFile = CreateIndex(job, job.indexPath);
    if (job.indexFile == plat::kNoHandle) return false;
  }
  if (job.HasFlag(JobFlag::ReverseOrder) && !IsOpenFile(job.reverseIndexFile)) {
    job.reverseIndexSize = 0;
    job.reverseOpenSheetStart = 0;
    job.reverseIndexFile = CreateIndex(job, job.reverseIndexPath);
    if (job.reverseIndexFile == plat::kNoHandle) return false;
  }
  return true;
}

bool WritePageData(DespoolJob& job, const void* data, std::uint32_t count,
                   std::uint32_t* taken) {
  std::uint32_t done = 0;
  const bool written = data != nullptr && plat::WriteFile(job.pageFile, data, count, &done);
  if (taken != nullptr) *taken = done;
  return written;
}

bool EndPage(DespoolJob& job) {
  if (job.HasFlag(JobFlag::Capture) || job.HasFlag(JobFlag::Stopped) ||
      job.HasFlag(JobFlag::InputClosed)) {
    return true;
  }
  if (job.HasFlag(JobFlag::DocumentEnded)) return false;
  // With form output only the first page is taken.
  job.ChangeFlags(JobFlag::PageOpen,
                  job.HasFlag(JobFlag::FormOutput) ? JobFlag::InputClosed : 0u);
  if (!IsOpenFile(job.pageFile)) {
    RaiseJobNotice(job, kNoticeReplay);
    return false;
  }
  CloseFileField(&job.pageFile);

  unsigned char record[1 + plat::kMaxPath];
  record[0] = kPageRecord;
  char* name = reinterpret_cast<char*>(record + 1);
  if (!BuildLeafName(name, plat::kMaxPath, job.pagePath)) return false;
  if (!AppendIndex(job, record, 1 + std::strlen(name) + 1, IndexTarget::Current)) return false;

  ++job.pagesInSegment;
  CountProgress(job, &JobProgress::pagesIndexed);
  if (SheetComplete(job) && !EndSheet(job)) return false;
  // Pages go on arriving while a stuck worker prints nothing: the job fails at the next page.
  if (job.workerThread != plat::kNoHandle) return !GiveUpStalledWorker(job);
  return StartPrinting(job);
}

bool AppendIndex(DespoolJob& job, const void* bytes, std::size_t length, IndexTarget target) {
  const bool reverse = UsesReverseIndex(job, target);
  const plat::Handle file = reverse ? job.reverseIndexFile : job.indexFile;
  if (!IsOpenFile(file) || bytes == nullptr || length == 0) {
    RaiseJobNotice(job, kNoticeSpoolFile);
    return false;
  }
  const auto* data = static_cast<const unsigned char*>(bytes);
  const bool closesSheet = data[length - 1] == kEndOfSheet || data[length - 1] == kEndOfDocument;

  bool written = false;
  if (reverse) {
    written = WriteRecords(file, job.reverseIndexSize, data, length);
    if (written) {
      job.reverseIndexSize += static_cast<std::uint32_t>(length);
      if (closesSheet) job.reverseOpenSheetStart = job.reverseIndexSize;
    }
  } else {
    const std::uint32_t counted = job.indexSize.load();
    {
      IndexLockHolder hold(job);
      written = WriteRecords(file, counted, data, length);
    }
    if (written) {
      // The size is raised only after the bytes are there; the worker reads it without the lock.
      const auto size = counted + static_cast<std::uint32_t>(length);
      if (closesSheet) job.openSheetStart = size;
      job.indexSize.store(size);
      // A complete sheet (or the end) wakes the worker now rather than at its next look.
      if (closesSheet && job.indexAppended != plat::kNoHandle) plat::SetEvent(job.indexAppended);
    }
  }
  if (!written) {
    RaiseJobNotice(job, kNoticeSpoolFile);
    return false;
  }
  return true;
}

bool SheetComplete(const DespoolJob& job) {
  return (job.pagesInSegment + job.blankPagesAdded) % job.SheetSize() == 0;
}

bool EndSheet(DespoolJob& job) {
  if (job.HasFlag(JobFlag::Arranged)) {
    bool arranged = false;
    {
      IndexLockHolder hold(job);
      arranged = ReorderSheetPages(job);
    }
    // Every failure of a sheet's end is told here, so that its callers raise nothing more.
    if (!arranged) {
      DespoolerErrorNotice(job.iniPath, kNoticeSpoolFile);
      return false;
    }
  }
  const unsigned char end = kEndOfSheet;
  return AppendIndex(job, &end, 1, IndexTarget::Current);
}

bool FillSheet(DespoolJob& job) {
  if (SheetComplete(job)) return true;
  const unsigned char blank[] = {kPageRecord, 0};
  while (!SheetComplete(job)) {
    if (!AppendIndex(job, blank, sizeof blank, IndexTarget::Current)) return false;
    ++job.blankPagesAdded;
  }
  return EndSheet(job);
}

bool ReorderSheetPages(DespoolJob& job) {
  const bool reverse = job.HasFlag(JobFlag::ReverseOrder);
  const plat::Handle index = reverse ? job.reverseIndexFile : job.indexFile;
  const std::uint32_t counted = reverse ? job.reverseIndexSize : job.indexSize.load();
  const std::uint32_t sheetStart = reverse ? job.reverseOpenSheetStart : job.openSheetStart;
  if (!IsOpenFile(index) || counted == 0) return false;
  const std::uint8_t* order = ArrangedOrder(job.pagesPerSheet, job.arrangement);
  if (order == nullptr) return true;
  const std::uint32_t pages = job.pagesPerSheet;

  const SignedMapping mapping(index, true);
  if (!mapping.Mapped()) return false;
  const std::span<unsigned char> records = mapping.Records(counted);

  // The last `pages` page records of the open sheet, found by the grammar: a ring of their
  // offsets and sizes, the oldest overwritten.
  std::array<std::size_t, 4> starts{};
  std::array<std::size_t, 4> sizes{};
  std::uint32_t found = 0;
  for (std::size_t offset = sheetStart; offset < records.size();) {
    const IndexRecord record = ReadIndexRecord(records, offset);
    if (record.kind != IndexRecord::Kind::Page) return false;  // the open sheet is damaged
    starts[found % pages] = offset;
    sizes[found % pages] = record.size;
    ++found;
    offset += record.size;
  }
  if (found < pages) return true;

  // Numbered from the first of the split-off records.
  const std::uint32_t first = found % pages;
  const std::size_t sheetBegin = starts[first];
  const std::size_t sheetLength = records.size() - sheetBegin;
  auto* arranged = static_cast<unsigned char*>(AllocateBlock(sheetLength));
  if (arranged == nullptr) return true;  // no room to arrange: the sheet stays as it is
  std::size_t put = 0;
  for (std::uint32_t i = 0; i < pages; ++i) {
    const std::uint32_t slot = (first + order[i]) % pages;
    std::memcpy(arranged + put, records.data() + starts[slot], sizes[slot]);
    put += sizes[slot];
  }
  std::memcpy(records.data() + sheetBegin, arranged, sheetLength);
  ReleaseBlock(arranged);
  return true;
}

bool PreScanIndex(DespoolJob& job) {
  bool intact = true;
  if (IsOpenFile(job.indexFile) && !PreScanOne(job, job.indexFile, job.indexSize.load())) {
    intact = false;
  }
  if (IsOpenFile(job.reverseIndexFile) &&
      !PreScanOne(job, job.reverseIndexFile, job.reverseIndexSize)) {
    intact = false;
  }
  return intact;
}

}  // namespace kvt
