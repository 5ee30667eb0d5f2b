// The end of a document. The last sheet is completed with blank pages; with reverse order the
// sheets gathered in the reverse index are appended to the page index last sheet first; the
// collated-copies record and the end record follow; then the worker is waited for.
#include "despool/end_of_document.h"

#include <algorithm>

#include "common/byte_order.h"
#include "common/error_notice.h"
#include "despool/capture.h"
#include "despool/job_lifecycle.h"
#include "despool/outcome.h"
#include "despool/page_index.h"
#include "despool/page_index_records.h"
#include "despool/signed_mapping.h"
#include "despool/spool_files.h"
#include "platform/thread.h"

namespace kvt {
namespace {

enum class ReverseCopy { Unreadable, Partial, Complete };

// Appends the reverse index's sheets to the page index, last sheet first, each keeping its page
// order. The sheets are found by a forward walk of the grammar (a name may hold any byte), so
// their starts are kept in a block: one entry per sheet.
ReverseCopy AppendSheetsReversed(DespoolJob& job) {
  if (!IsOpenFile(job.reverseIndexFile)) return ReverseCopy::Unreadable;
  if (job.reverseIndexSize == 0) return ReverseCopy::Complete;
  const SignedMapping mapping(job.reverseIndexFile, false);
  if (!mapping.Mapped()) {
    FailJobOutcome(job, "the reverse page index could not be mapped");
    RaiseJobNotice(job, kNoticeSpoolFile);
    return ReverseCopy::Unreadable;
  }
  const std::span<const unsigned char> records = mapping.Records(job.reverseIndexSize);

  // The reverse index holds only page records and ends of sheets.
  std::size_t sheets = 0;
  for (std::size_t offset = 0; offset < records.size();) {
    const IndexRecord record = ReadIndexRecord(records, offset);
    if (record.kind == IndexRecord::Kind::EndOfSheet) {
      ++sheets;
    } else if (record.kind != IndexRecord::Kind::Page) {
      FailJobOutcome(job, "the reverse page index is damaged");
      RaiseJobNotice(job, kNoticeReplay);
      return ReverseCopy::Unreadable;
    }
    offset += record.size;
  }
  // ends[i] is the offset just past sheet i's 255; sheet i begins at ends[i - 1] (or 0).
  auto* ends = static_cast<std::size_t*>(AllocateBlock((sheets + 1) * sizeof(std::size_t)));
  if (ends == nullptr) {
    FailJobOutcome(job, "no memory for the table of sheets to reverse");
    RaiseJobNotice(job, kNoticeSpoolFile);
    return ReverseCopy::Unreadable;
  }
  std::size_t found = 0;
  for (std::size_t offset = 0; offset < records.size();) {
    const IndexRecord record = ReadIndexRecord(records, offset);
    offset += record.size;
    if (record.kind == IndexRecord::Kind::EndOfSheet) ends[found++] = offset;
  }

  ReverseCopy result = ReverseCopy::Complete;
  for (std::size_t sheet = sheets; sheet-- > 0;) {
    const std::size_t begin = sheet == 0 ? 0 : ends[sheet - 1];
    if (!AppendIndex(job, records.data() + begin, ends[sheet] - begin, IndexTarget::First)) {
      result = ReverseCopy::Partial;
      break;
    }
  }
  ReleaseBlock(ends);
  return result;
}

// Steps that close the document in the page index. False when a step fails that leaves the
// worker polling (the close stops it then).
bool CloseDocument(DespoolJob& job) {
  if (!FillSheet(job)) {  // the append has raised its notice
    FailJobOutcome(job, "the last sheet could not be completed in the page index");
    return false;
  }
  bool reverseCopied = job.reverseIndexSize == 0;
  if (job.HasFlag(JobFlag::ReverseOrder)) {
    const ReverseCopy copy = AppendSheetsReversed(job);
    if (copy == ReverseCopy::Unreadable) return false;
    reverseCopied = copy == ReverseCopy::Complete;
  }
  if (job.HasFlag(JobFlag::Collate) && job.copies > 1) AppendCollatedCopies(job);
  // A reverse index whose sheets did not all reach the page index stays for the close's
  // clean-up walk, which deletes the pieces it lists.
  if (reverseCopied) {
    CloseFileField(&job.reverseIndexFile);
    // A deletion that fails now (the file held for a moment elsewhere) is tried again by the
    // close.
    if (job.reverseIndexPath[0] != '\0' && DeleteSpoolFile(job, job.reverseIndexPath)) {
      job.reverseIndexPath[0] = '\0';
    }
  }
  const unsigned char end = kEndOfDocument;
  if (AppendIndex(job, &end, 1, IndexTarget::First)) return true;
  FailJobOutcome(job, "the end of the document could not be written to the page index");
  return false;
}

}  // namespace

void EndDoc(DespoolJob& job) {
  job.SetFlags(JobFlag::DocumentEnded);
  if (job.HasFlag(JobFlag::Capture)) {
    CloseCaptureFiles(job);
    return;
  }
  if (!job.HasFlag(JobFlag::Stopped) && !job.NoPageIndexed() && !CloseDocument(job)) return;
  EndWorker(job, false);
}

bool AppendCollatedCopies(DespoolJob& job) {
  const std::uint32_t copies = std::min(job.copies, kMaxCopies);
  if (copies < 2) return true;  // no further copy to make
  unsigned char record[kCollatedCopiesSize] = {kCollatedCopiesRecord};
  StoreLe32(record + 1, copies - 1);
  record[kCollatedCopiesSize - 1] = kEndOfSheet;
  return AppendIndex(job, record, sizeof record, IndexTarget::First);
}

}  // namespace kvt
