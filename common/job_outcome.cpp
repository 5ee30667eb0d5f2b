// The outcome record's readers and writers (see job_outcome.h).
#include "common/job_outcome.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace kvt {
namespace {

// A channel must reach at least this far for the record to fit; ClearOutcome and WriteOutcome do
// nothing on a shorter span, and ReadOutcome returns nullopt.
constexpr std::size_t kEnd = JOB_OUTCOME_OFFSET + sizeof(JobOutcomeRecord);

// The magic is the record's first word, 4-byte aligned in the page-aligned channel.
std::uint32_t* MagicAt(const unsigned char* channel) {
  // const is cast away so that readers and writers share one helper; ReadOutcome only loads
  // through it.
  return reinterpret_cast<std::uint32_t*>(const_cast<unsigned char*>(channel) +
                                          JOB_OUTCOME_OFFSET);
}

}  // namespace

JobOutcomeRecord MakeOutcome(std::uint16_t kind, std::string_view reason) {
  JobOutcomeRecord record{};
  record.magic = JOB_OUTCOME_MAGIC;
  record.version = JOB_OUTCOME_VERSION;
  record.kind = kind;
  SetOutcomeReason(record, reason);
  return record;
}

void AddOutcomeNotice(JobOutcomeRecord& record, std::uint16_t code) {
  // Codes beyond JOB_OUTCOME_NOTICE_SLOTS are counted but not stored, and the count stops at
  // UINT16_MAX instead of wrapping.
  if (record.noticeCount < JOB_OUTCOME_NOTICE_SLOTS) record.notices[record.noticeCount] = code;
  if (record.noticeCount < UINT16_MAX) ++record.noticeCount;
}

void SetOutcomeReason(JobOutcomeRecord& record, std::string_view reason) {
  // At most the field's size minus one is kept, and the field is zeroed first, so the stored
  // reason always ends in a NUL.
  const std::size_t length = std::min(reason.size(), std::size_t{JOB_OUTCOME_REASON_SIZE - 1});
  std::memset(record.reason, 0, sizeof record.reason);
  for (std::size_t i = 0; i < length; ++i) {
    const char c = reason[i];
    record.reason[i] = (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  }
}

std::string_view OutcomeReason(const JobOutcomeRecord& record) {
  // With no NUL inside the field, the whole field is taken as the reason.
  const void* end = std::memchr(record.reason, 0, sizeof record.reason);
  const std::size_t length = end != nullptr
                                 ? static_cast<std::size_t>(static_cast<const char*>(end) -
                                                            record.reason)
                                 : sizeof record.reason;
  return {record.reason, length};
}

void ClearOutcome(std::span<unsigned char> channel) {
  if (channel.size() < kEnd) return;
  std::atomic_ref<std::uint32_t>(*MagicAt(channel.data())).store(0, std::memory_order_release);
}

void WriteOutcome(std::span<unsigned char> channel, const JobOutcomeRecord& record) {
  if (channel.size() < kEnd) return;
  // The magic goes first (cleared) and last (set), and only through atomic stores: the record
  // between them is never taken, and a reader that sees the magic sees the whole record.
  std::atomic_ref<std::uint32_t> magic(*MagicAt(channel.data()));
  magic.store(0, std::memory_order_release);
  constexpr std::size_t kRest = sizeof record.magic;
  // Only the bytes after the magic are copied, so the magic word is touched by the two atomic
  // stores alone.
  std::memcpy(channel.data() + JOB_OUTCOME_OFFSET + kRest,
              reinterpret_cast<const unsigned char*>(&record) + kRest, sizeof record - kRest);
  magic.store(JOB_OUTCOME_MAGIC, std::memory_order_release);
}

std::optional<JobOutcomeRecord> ReadOutcome(std::span<const unsigned char> channel) {
  if (channel.size() < kEnd) return std::nullopt;
  if (std::atomic_ref<std::uint32_t>(*MagicAt(channel.data())).load(std::memory_order_acquire) !=
      JOB_OUTCOME_MAGIC) {
    return std::nullopt;
  }
  JobOutcomeRecord record;
  // Copied after the acquire load, so the copy holds the bytes the writer stored before its
  // release store of the magic.
  std::memcpy(&record, channel.data() + JOB_OUTCOME_OFFSET, sizeof record);
  // Unknown kinds become FAILED, so callers only ever meet the known kinds.
  if (record.kind < JOB_OUTCOME_PRINTED || record.kind > JOB_OUTCOME_CAPTURED) {
    record.kind = JOB_OUTCOME_FAILED;
  }
  return record;
}

}  // namespace kvt
