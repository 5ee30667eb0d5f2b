// The job status table's reader (see job_status.h): a sequence-lock copy of each entry, checked
// field by field before any of it is used.
#include "common/job_status.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "platform/handle.h"
#include "platform/mapping.h"
#include "platform/sync.h"

namespace kvt {
namespace {

// A change of an entry takes a few stores; a reader that finds it changing this often in a row
// meets an entry between two jobs and leaves it out.
constexpr int kCopyTries = 1000;
// 656 / 4 = 164 words per entry; the assert below guarantees the division is exact.
constexpr std::size_t kEntryWords = sizeof(JobStatusEntry) / sizeof(std::uint32_t);
static_assert(sizeof(JobStatusEntry) % sizeof(std::uint32_t) == 0);

// Retries on an odd sequence (a rewrite in progress) or a sequence that changed during the copy (a
// rewrite began). After kCopyTries failures it returns false and leaves *entry unwritten.
bool CopyStableEntry(const unsigned char* at, JobStatusEntry* entry) {
  const auto* words = reinterpret_cast<const std::uint32_t*>(at);
  std::uint32_t copy[kEntryWords];
  for (int attempt = 0; attempt < kCopyTries; ++attempt) {
    const std::uint32_t before = std::atomic_ref<std::uint32_t>(
        const_cast<std::uint32_t&>(words[0])).load(std::memory_order_acquire);
    if ((before & 1) != 0) continue;
    // Copied into a local buffer first, so *entry is only ever filled from a copy that passed the
    // check.
    for (std::size_t i = 0; i < kEntryWords; ++i) copy[i] = LoadWord(words[i]);
    if (LoadWord(words[0]) != before) continue;
    std::memcpy(entry, copy, sizeof copy);
    return true;
  }
  return false;
}

// A field with no NUL inside its size is refused, so garbled text drops the entry instead of
// reading past its field.
bool ReadText(const char* field, std::size_t size, std::string* text) {
  const void* end = std::memchr(field, '\0', size);
  if (end == nullptr) return false;
  text->assign(field, static_cast<const char*>(end));
  return true;
}

// Size and alignment are checked before the bytes are treated as a JobStatusTable, so the header
// loads are aligned. Version, slot count and entry size must all match this build's layout.
bool ReadHeader(std::span<const unsigned char> table) {
  if (table.size() < JOB_STATUS_TABLE_SIZE) return false;
  if (reinterpret_cast<std::uintptr_t>(table.data()) % alignof(JobStatusTable) != 0) return false;
  auto& header = *reinterpret_cast<JobStatusTable*>(const_cast<unsigned char*>(table.data()));
  return std::atomic_ref<std::uint32_t>(header.magic).load(std::memory_order_acquire) ==
             JOB_STATUS_MAGIC &&
         std::atomic_ref<std::uint16_t>(header.version).load() == JOB_STATUS_VERSION &&
         std::atomic_ref<std::uint16_t>(header.slotCount).load() == JOB_STATUS_SLOTS &&
         LoadWord(header.entrySize) == sizeof(JobStatusEntry);
}

}  // namespace

// Any value that is not a known state, FREE included, reads as "free".
const char* JobStateName(std::uint32_t state) {
  switch (state) {
    case JOB_STATE_WAITING: return "waiting";
    case JOB_STATE_OPENING: return "opening";
    case JOB_STATE_RECEIVING: return "receiving";
    case JOB_STATE_PRINTING: return "printing";
    case JOB_STATE_ENDING: return "ending";
    default: return "free";
  }
}

// Skips entries that cannot be copied stably, are free or of an unknown state, or have an empty id
// or an unterminated text. The rest are sorted by ticket, the order in which the server took them.
std::optional<std::vector<JobStatus>> ReadJobStatusTable(std::span<const unsigned char> table) {
  if (!ReadHeader(table)) return std::nullopt;
  std::vector<JobStatus> jobs;
  for (std::size_t slot = 0; slot < JOB_STATUS_SLOTS; ++slot) {
    JobStatusEntry entry;
    const unsigned char* at =
        table.data() + offsetof(JobStatusTable, entries) + slot * sizeof(JobStatusEntry);
    if (!CopyStableEntry(at, &entry)) continue;
    if (entry.state == JOB_STATE_FREE || entry.state > JOB_STATE_LAST) continue;
    JobStatus job;
    if (!ReadText(entry.jobId, sizeof entry.jobId, &job.id) || job.id.empty() ||
        !ReadText(entry.user, sizeof entry.user, &job.user) ||
        !ReadText(entry.document, sizeof entry.document, &job.document) ||
        !ReadText(entry.destination, sizeof entry.destination, &job.destination)) {
      continue;
    }
    job.state = entry.state;
    job.started = entry.started;
    job.piecesReceived = entry.piecesReceived;
    job.ticket = entry.ticket;
    job.pagesIndexed = entry.progress.pagesIndexed;
    job.pagesPrinted = entry.progress.pagesPrinted;
    job.sheetsPrinted = entry.progress.sheetsPrinted;
    job.copiesDone = entry.progress.copiesDone;
    job.copies = entry.progress.copies;
    jobs.push_back(std::move(job));
  }
  std::sort(jobs.begin(), jobs.end(),
            [](const JobStatus& a, const JobStatus& b) { return a.ticket < b.ticket; });
  std::uint32_t waiting = 0;
  for (JobStatus& job : jobs) {
    // Numbers only waiting jobs, in ticket order: tickets 4 (running), 7 (waiting) and 9 (waiting)
    // give places 1 and 2 to tickets 7 and 9.
    if (job.state == JOB_STATE_WAITING) job.queuePlace = ++waiting;
  }
  return jobs;
}

// Returns an empty list when the table is missing, cannot be mapped or fails its header check, so
// a caller sees these cases as no jobs.
std::vector<JobStatus> ReadRunningServerJobs() {
  const plat::Handle mapping = plat::OpenFileMapping(plat::kMapRead, JOB_STATUS_TABLE_NAME);
  if (mapping == plat::kNoHandle) return {};
  std::vector<JobStatus> jobs;
  const void* view = plat::MapViewOfFile(mapping, plat::kMapRead, 0, JOB_STATUS_TABLE_SIZE);
  if (view != nullptr) {
    auto read = ReadJobStatusTable(
        {static_cast<const unsigned char*>(view), JOB_STATUS_TABLE_SIZE});
    if (read) jobs = std::move(*read);
    // Unmapped only after ReadJobStatusTable returned; its texts were already copied into
    // std::string fields.
    plat::UnmapViewOfFile(view);
  }
  plat::CloseHandle(mapping);
  return jobs;
}

namespace {

// True only when the event opens and setting it succeeds; an opened handle is closed either way.
bool SetNamedEvent(const std::string& name) {
  const plat::Handle event = plat::OpenEvent(name.c_str());
  if (event == plat::kNoHandle) return false;
  const bool set = plat::SetEvent(event);
  plat::CloseHandle(event);
  return set;
}

}  // namespace

bool SetJobCancelEvent(const std::string& id) {
  // The event's name is the base with the id appended directly.
  return SetNamedEvent(JOB_CANCEL_EVENT_BASE + id);
}

// Wakes the server's cancel listener; the per-job event is set separately through
// SetJobCancelEvent.
bool WakeCancelListener() { return SetNamedEvent(JOB_CANCEL_WAKE_NAME); }

}  // namespace kvt
