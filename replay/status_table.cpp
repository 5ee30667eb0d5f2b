// The server's job status table and its cancel listener (see status_table.h).
#include "replay/status_table.h"

#include <algorithm>
#include <cstring>

#include "common/job_status.h"
#include "common/object_names.h"
#include "platform/clock.h"
#include "platform/mapping.h"
#include "platform/thread.h"
#include "platform/user.h"

namespace kvt::replay {
namespace {

// Texts go in whole words, zero-filled, cut to the field with their NUL.
template <std::size_t N>
void StoreText(char (&field)[N], const std::string& text) {
  // Whole words only: with N = 8 the buffer is two zeroed words, and a ten-character text copies
  // just 7 bytes, so the eighth byte stays the NUL.
  static_assert(N % sizeof(std::uint32_t) == 0);
  std::uint32_t words[N / sizeof(std::uint32_t)] = {};
  std::memcpy(words, text.data(), std::min(text.size(), N - 1));
  // The field is written word by word from the zero-filled copy, so bytes past the text are
  // cleared too rather than left from a longer earlier text.
  auto* target = reinterpret_cast<std::uint32_t*>(field);
  for (std::size_t i = 0; i < N / sizeof(std::uint32_t); ++i) StoreWord(target[i], words[i]);
}

void StoreStarted(JobStatusEntry& entry, std::int64_t seconds) {
  // The 64-bit seconds are split into two 32-bit halves in host byte order and stored as two
  // separate words.
  auto* words = reinterpret_cast<std::uint32_t*>(&entry.started);
  std::uint32_t halves[2];
  std::memcpy(halves, &seconds, sizeof halves);
  StoreWord(words[0], halves[0]);
  StoreWord(words[1], halves[1]);
}

void ClearProgress(JobProgress& progress) {
  // Every word of the progress block is zeroed, the cancel word included, so a new job in this
  // entry starts without an earlier job's counts or cancel.
  auto* words = reinterpret_cast<std::uint32_t*>(&progress);
  for (std::size_t i = 0; i < sizeof progress / sizeof(std::uint32_t); ++i) StoreWord(words[i], 0);
}

}  // namespace

bool StatusTable::Open() {
  mapping_ = plat::CreateFileMapping(plat::kInvalidHandle, plat::kPageReadWrite,
                                     JOB_STATUS_TABLE_SIZE, JOB_STATUS_TABLE_NAME);
  if (mapping_ == plat::kNoHandle) return false;
  table_ = static_cast<JobStatusTable*>(
      plat::MapViewOfFile(mapping_, plat::kMapAllAccess, 0, JOB_STATUS_TABLE_SIZE));
  wake_ = plat::CreateEvent(JOB_CANCEL_WAKE_NAME, false, false);
  // Close undoes any part already made, as it checks each member before closing it.
  if (table_ == nullptr || wake_ == plat::kNoHandle) {
    Close();
    return false;
  }
  // A table left by a server that ended is gone with it, so this one starts zero-filled; the
  // magic goes last, for a reader that looks while it is being set up.
  std::atomic_ref<std::uint16_t>(table_->version).store(JOB_STATUS_VERSION);
  std::atomic_ref<std::uint16_t>(table_->slotCount).store(JOB_STATUS_SLOTS);
  StoreWord(table_->entrySize, sizeof(JobStatusEntry));
  std::atomic_ref<std::uint32_t>(table_->magic).store(JOB_STATUS_MAGIC, std::memory_order_release);
  // The listener starts only once the header is published, so any cancel it handles finds a
  // complete table.
  listener_ = plat::StartThread(&StatusTable::RunCancelListener, this);
  if (listener_ == plat::kNoHandle) {
    Close();
    return false;
  }
  return true;
}

void StatusTable::Close() {
  if (listener_ != plat::kNoHandle) {
    // The flag is set before the wake-up, so the listener, once woken, stops instead of scanning
    // the slots.
    stopping_.store(true);
    plat::SetEvent(wake_);
    plat::Wait(listener_, plat::kInfinite);
    plat::CloseHandle(listener_);
    listener_ = plat::kNoHandle;
  }
  // Release returns at once for slots never taken, and for every slot when no table was mapped, so
  // this frees only the entries still held.
  for (std::size_t slot = 0; slot < JOB_STATUS_SLOTS; ++slot) Release(static_cast<int>(slot));
  if (wake_ != plat::kNoHandle) plat::CloseHandle(wake_);
  wake_ = plat::kNoHandle;
  if (table_ != nullptr) plat::UnmapViewOfFile(table_);
  table_ = nullptr;
  if (mapping_ != plat::kNoHandle) plat::CloseHandle(mapping_);
  mapping_ = plat::kNoHandle;
}

void StatusTable::BeginChange(JobStatusEntry& entry) {
  // In a zero-filled entry the sequence goes from 0 to 1 here and to 2 in EndChange, so an odd
  // number marks an entry being changed.
  StoreWord(entry.sequence, LoadWord(entry.sequence) + 1);
}

void StatusTable::EndChange(JobStatusEntry& entry) {
  // The release store makes the field writes done between the two increments visible before the
  // even number is.
  std::atomic_ref<std::uint32_t>(entry.sequence)
      .store(LoadWord(entry.sequence) + 1, std::memory_order_release);
}

int StatusTable::Claim(const std::string& jobId, std::uint32_t ticket, plat::Handle wake) {
  if (table_ == nullptr) return -1;
  int slot = -1;
  // Only the choice of a free slot is locked; the entry is then written without the lock, since no
  // other thread uses it yet.
  lock_.Enter();
  for (std::size_t i = 0; i < JOB_STATUS_SLOTS; ++i) {
    if (!slots_[i].taken) {
      slot = static_cast<int>(i);
      slots_[i].taken = true;
      break;
    }
  }
  lock_.Leave();
  if (slot < 0) return -1;

  // Everything but the id first: a cancel can only come once the id shows, and nothing after
  // that clears the cancel word.
  JobStatusEntry& entry = table_->entries[slot];
  BeginChange(entry);
  StoreWord(entry.state, JOB_STATE_WAITING);
  StoreText(entry.jobId, std::string());
  StoreStarted(entry, plat::SecondsNow());
  StoreWord(entry.piecesReceived, 0);
  StoreWord(entry.ticket, ticket);
  ClearProgress(entry.progress);
  StoreText(entry.user, plat::CurrentUserName());
  StoreText(entry.document, std::string());
  StoreText(entry.destination, std::string());
  EndChange(entry);

  // Made before the entry shows the id, so that whoever reads the id can also cancel the job.
  const plat::Handle cancelEvent =
      plat::CreateEvent((JOB_CANCEL_EVENT_BASE + jobId).c_str(), true, false);
  // The piece event is opened only if the job has made it already; a missing one stays kNoHandle
  // and is skipped when a cancel arrives.
  const plat::Handle pieceEvent = plat::OpenEvent((kPieceEventBase + jobId).c_str());
  lock_.Enter();
  slots_[slot].cancelEvent = cancelEvent;
  slots_[slot].pieceEvent = pieceEvent;
  slots_[slot].wake = wake;
  lock_.Leave();

  BeginChange(entry);
  StoreText(entry.jobId, jobId);
  EndChange(entry);
  // A request made through the job's event before the listener knew of it (by its front end).
  lock_.Enter();
  // The wake-up may have come before the slot had events, so this slot's cancel event is polled
  // once here.
  TakeCancelLocked(static_cast<std::size_t>(slot));
  lock_.Leave();
  return slot;
}

void StatusTable::Release(int slot) {
  if (table_ == nullptr || slot < 0 || slot >= static_cast<int>(JOB_STATUS_SLOTS)) return;
  lock_.Enter();
  // The events are copied and the slot reset under the lock, so the listener stops seeing them
  // before the entry is marked free; a second release finds taken false and returns.
  SlotEvents events = slots_[slot];
  slots_[slot] = SlotEvents{};
  lock_.Leave();
  if (!events.taken) return;
  JobStatusEntry& entry = table_->entries[slot];
  BeginChange(entry);
  StoreWord(entry.state, JOB_STATE_FREE);
  StoreText(entry.jobId, std::string());
  EndChange(entry);
  // The wake handle is not closed here, as it belongs to the worker.
  if (events.cancelEvent != plat::kNoHandle) plat::CloseHandle(events.cancelEvent);
  if (events.pieceEvent != plat::kNoHandle) plat::CloseHandle(events.pieceEvent);
}

void StatusTable::SetState(int slot, std::uint32_t state) {
  JobStatusEntry* entry = Entry(slot);
  if (entry == nullptr) return;
  BeginChange(*entry);
  StoreWord(entry->state, state);
  EndChange(*entry);
}

void StatusTable::SetJobTexts(int slot, const std::string& document,
                              const std::string& destination) {
  JobStatusEntry* entry = Entry(slot);
  if (entry == nullptr) return;
  BeginChange(*entry);
  StoreText(entry->document, document);
  StoreText(entry->destination, destination);
  EndChange(*entry);
}

JobStatusEntry* StatusTable::Entry(int slot) {
  // Null for a missing table or an out-of-range slot, so SetState and SetJobTexts on slot -1 do
  // nothing.
  if (table_ == nullptr || slot < 0 || slot >= static_cast<int>(JOB_STATUS_SLOTS)) return nullptr;
  return &table_->entries[slot];
}

std::uint32_t StatusTable::RunCancelListener(void* table) {
  auto& self = *static_cast<StatusTable*>(table);
  while (!self.stopping_.load()) {
    // Any wait result other than signalled ends the listener.
    if (plat::Wait(self.wake_, plat::kInfinite) != plat::WaitResult::Signalled) return 0;
    if (!self.stopping_.load()) self.TakeCancelRequests();
  }
  return 0;
}

// The wake-up says only that some job was asked for: each taken slot's own event says which.
void StatusTable::TakeCancelRequests() {
  lock_.Enter();
  // One wake-up can stand for several requests, so every slot is polled.
  for (std::size_t slot = 0; slot < JOB_STATUS_SLOTS; ++slot) TakeCancelLocked(slot);
  lock_.Leave();
}

// Only the job whose own event is set is cancelled.
void StatusTable::TakeCancelLocked(std::size_t slot) {
  const SlotEvents& events = slots_[slot];
  if (!events.taken || events.cancelEvent == plat::kNoHandle) return;
  // A zero wait only tests the event; as it is manual-reset it stays set, and later scans see the
  // request again until the slot is released.
  if (plat::Wait(events.cancelEvent, 0) != plat::WaitResult::Signalled) return;
  // The cancel word is stored first, with release order, so a worker woken by either event below
  // reads it already set.
  std::atomic_ref<std::uint32_t>(table_->entries[slot].progress.cancelRequested)
      .store(1, std::memory_order_release);
  if (events.pieceEvent != plat::kNoHandle) plat::SetEvent(events.pieceEvent);
  if (events.wake != plat::kNoHandle) plat::SetEvent(events.wake);
}

void JobSlot::Adopt(StatusTable* table, int slot) {
  // An earlier hold is released first, so adopting twice frees the earlier entry.
  Release();
  table_ = table;
  slot_ = slot;
  // entry_ is null without a table or for slot -1, and every other call tests it.
  entry_ = table_ != nullptr ? table_->Entry(slot_) : nullptr;
  despoolerCounts_ = false;
}

void JobSlot::Release() {
  // Only a held entry goes back to the table; slot_ becomes -1 either way.
  if (entry_ != nullptr) table_->Release(slot_);
  entry_ = nullptr;
  slot_ = -1;
}

void JobSlot::SetState(std::uint32_t state) {
  if (entry_ != nullptr) table_->SetState(slot_, state);
}

void JobSlot::SetJobTexts(const std::string& document, const std::string& destination) {
  if (entry_ != nullptr) table_->SetJobTexts(slot_, document, destination);
}

bool JobSlot::HandProgressTo(plat::Module despooler, void* despoolJob) {
  // The progress entry is optional: a despooler without it leaves the page count to
  // CountIndexedPage.
  if (entry_ == nullptr || despooler == nullptr || despoolJob == nullptr) return false;
  const auto entry = reinterpret_cast<DrvSplJobProgressEntry>(
      plat::FindEntry(despooler, JOB_PROGRESS_ENTRY_NAME));
  if (entry == nullptr) return false;
  entry(despoolJob, &entry_->progress);
  // From here the despooler counts pages, so CountIndexedPage stops and no page is counted twice.
  despoolerCounts_ = true;
  return true;
}

void JobSlot::CountPiece() {
  if (entry_ != nullptr) BumpCounter(entry_->piecesReceived);
}

void JobSlot::CountIndexedPage() {
  if (entry_ != nullptr && !despoolerCounts_) BumpCounter(entry_->progress.pagesIndexed);
}

bool JobSlot::CancelRequested() {
  return entry_ != nullptr &&
         std::atomic_ref<std::uint32_t>(entry_->progress.cancelRequested)
                 .load(std::memory_order_acquire) != 0;
}

const std::uint32_t* JobSlot::CancelWord() const {
  return entry_ != nullptr ? &entry_->progress.cancelRequested : nullptr;
}

}  // namespace kvt::replay
