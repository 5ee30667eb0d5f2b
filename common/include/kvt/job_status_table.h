/* The replay server's job status table: every job the server has taken, waiting for one of its
 * six worker slots or running, for kvtq, kvtcancel and anyone else of the same user to read. Plain C, fixed-width types and no
 * pointers, so the layout is the same with 32- and 64-bit pointers.
 *
 * Where it lives. Shared memory named JOB_STATUS_TABLE_NAME, JOB_STATUS_TABLE_SIZE bytes,
 * created by the server when it starts and gone when it ends (the named objects' rules: private
 * to the user). Only the server writes it; readers map it read-only.
 *
 *   Table header (16 bytes, little-endian)
 *     offset size field       meaning
 *        0    4  magic       JOB_STATUS_MAGIC, written last when the server sets the table up
 *        4    2  version     JOB_STATUS_VERSION
 *        6    2  slotCount   JOB_STATUS_SLOTS
 *        8    4  entrySize   sizeof(JobStatusEntry)
 *       12    4  reserved    0
 *   then slotCount entries, one per job the server has taken (from the moment its intake takes
 *   the announced id until the job's outcome is written), in no particular order:
 *
 *   JobStatusEntry (656 bytes)
 *         0  sequence        even while the entry is stable; odd while the server rewrites it
 *         4  state           JOB_STATE_FREE (entry unused), _WAITING, _OPENING, _RECEIVING,
 *                             _PRINTING, _ENDING
 *         8  jobId[16]       the job's id as its front end announced it, NUL-terminated
 *        24  started         when the server took the job, seconds since 1970 (UTC), int64
 *        32  piecesReceived  pieces taken from the job's piece channel
 *        36  ticket          the order in which the server took its jobs (1, 2, ...): waiting
 *                             jobs get a worker slot in this order
 *        40  progress        JobProgress (32 bytes, below)
 *        72  user[64]        the user the server runs for, NUL-terminated
 *       136  document[260]   the document name of the job record, NUL-terminated
 *       396  destination[260] the printer's name, or the output file, NUL-terminated
 *
 *   JobProgress (32 bytes), counters that only grow while the job holds the slot
 *         0  pagesIndexed    pages the despooler has indexed (without its progress entry: the
 *                             pages the server handed it)
 *         4  pagesPrinted    pages handed to the job-control module (copies included)
 *         8  sheetsPrinted   sheets handed to the job-control module (copies included)
 *        12  copiesDone      whole copies handed over
 *        16  copies          copies asked for (0 until the despooler knows)
 *        20  cancelRequested written by the server only: non-zero once kvtcancel asked; the
 *                             despooler stops between pages when it reads it
 *        24  reserved[2]     0
 *
 * How it is updated. Every field is read and written as aligned 32-bit words (the 64-bit
 * `started` as two) with atomic loads and stores: no lock and no system call, so the page path
 * pays one store per counter. The server changes `state` and the texts between two increments
 * of `sequence` (a sequence lock): a reader copies the entry, and takes the copy only when the
 * sequence was even and the same before and after; otherwise it tries again, and gives up on
 * that entry after a few tries (it is between two jobs). The counters change outside the
 * sequence, one atomic store each: a reader sees each counter whole, each as new as it is.
 *
 * Cancelling. kvtcancel sets the job's own event JOB_CANCEL_EVENT_BASE + id (created by the
 * server before the entry shows the id, and kept until the entry is freed) and then the server's
 * JOB_CANCEL_WAKE_NAME; the server sets `cancelRequested`, wakes the job's worker, and the worker
 * ends the job as an abort does (a waiting job leaves the queue without printing anything).
 * Readers never write the table.
 */
#ifndef KVT_JOB_STATUS_TABLE_H
#define KVT_JOB_STATUS_TABLE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define JOB_STATUS_TABLE_NAME "KVmapSSSJobStatus"
#define JOB_CANCEL_WAKE_NAME "KVevntSSSCancel"
#define JOB_CANCEL_EVENT_BASE "KVevntCancel"

#define JOB_STATUS_MAGIC 0x5154564Bu /* "KVTQ" read as little-endian bytes */
#define JOB_STATUS_VERSION 2u
/* Jobs the server holds at once, waiting or running; a job announced beyond them fails at once. */
#define JOB_STATUS_SLOTS 128u
#define JOB_STATUS_ID_SIZE 16
#define JOB_STATUS_USER_SIZE 64
#define JOB_STATUS_TEXT_SIZE 260

#define JOB_STATE_FREE 0u
#define JOB_STATE_OPENING 1u   /* the job has its slot; its first page has not opened it yet */
#define JOB_STATE_RECEIVING 2u /* opened; pieces still come from its front end */
#define JOB_STATE_PRINTING 3u  /* every piece received; the despooler prints the rest */
#define JOB_STATE_ENDING 4u    /* the document is being ended or the job let go */
#define JOB_STATE_WAITING 5u   /* taken by the server; waits for a worker slot */
#define JOB_STATE_LAST JOB_STATE_WAITING

typedef struct JobProgress {
  uint32_t pagesIndexed;
  uint32_t pagesPrinted;
  uint32_t sheetsPrinted;
  uint32_t copiesDone;
  uint32_t copies;
  uint32_t cancelRequested;
  uint32_t reserved[2];
} JobProgress;

typedef struct JobStatusEntry {
  uint32_t sequence;
  uint32_t state;
  char jobId[JOB_STATUS_ID_SIZE];
  int64_t started;
  uint32_t piecesReceived;
  uint32_t ticket;
  JobProgress progress;
  char user[JOB_STATUS_USER_SIZE];
  char document[JOB_STATUS_TEXT_SIZE];
  char destination[JOB_STATUS_TEXT_SIZE];
} JobStatusEntry;

typedef struct JobStatusTable {
  uint32_t magic;
  uint16_t version;
  uint16_t slotCount;
  uint32_t entrySize;
  uint32_t reserved;
  JobStatusEntry entries[JOB_STATUS_SLOTS];
} JobStatusTable;

#define JOB_STATUS_TABLE_SIZE sizeof(JobStatusTable)

/* The despooler's optional entry, bound by name: `progress` (in the server's table) is where
 * the job's counters go from now until DrvSplClose, and whose `cancelRequested` the despooler
 * reads between pages. Called on the server's worker thread right after the job is opened. */
typedef void (*DrvSplJobProgressEntry)(void* job, JobProgress* progress);
#define JOB_PROGRESS_ENTRY_NAME "DrvSplJobProgress"

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define JOB_STATUS_ASSERT(condition, text) static_assert(condition, text)
#else
#define JOB_STATUS_ASSERT(condition, text) _Static_assert(condition, text)
#endif

JOB_STATUS_ASSERT(sizeof(JobProgress) == 32, "JobProgress size");
JOB_STATUS_ASSERT(offsetof(JobProgress, pagesIndexed) == 0, "pagesIndexed");
JOB_STATUS_ASSERT(offsetof(JobProgress, pagesPrinted) == 4, "pagesPrinted");
JOB_STATUS_ASSERT(offsetof(JobProgress, sheetsPrinted) == 8, "sheetsPrinted");
JOB_STATUS_ASSERT(offsetof(JobProgress, copiesDone) == 12, "copiesDone");
JOB_STATUS_ASSERT(offsetof(JobProgress, copies) == 16, "copies");
JOB_STATUS_ASSERT(offsetof(JobProgress, cancelRequested) == 20, "cancelRequested");
JOB_STATUS_ASSERT(sizeof(JobStatusEntry) == 656, "JobStatusEntry size");
JOB_STATUS_ASSERT(offsetof(JobStatusEntry, sequence) == 0, "sequence");
JOB_STATUS_ASSERT(offsetof(JobStatusEntry, state) == 4, "state");
JOB_STATUS_ASSERT(offsetof(JobStatusEntry, jobId) == 8, "jobId");
JOB_STATUS_ASSERT(offsetof(JobStatusEntry, started) == 24, "started");
JOB_STATUS_ASSERT(offsetof(JobStatusEntry, piecesReceived) == 32, "piecesReceived");
JOB_STATUS_ASSERT(offsetof(JobStatusEntry, ticket) == 36, "ticket");
JOB_STATUS_ASSERT(offsetof(JobStatusEntry, progress) == 40, "progress");
JOB_STATUS_ASSERT(offsetof(JobStatusEntry, user) == 72, "user");
JOB_STATUS_ASSERT(offsetof(JobStatusEntry, document) == 136, "document");
JOB_STATUS_ASSERT(offsetof(JobStatusEntry, destination) == 396, "destination");
JOB_STATUS_ASSERT(offsetof(JobStatusTable, slotCount) == 6, "slotCount");
JOB_STATUS_ASSERT(offsetof(JobStatusTable, entrySize) == 8, "entrySize");
JOB_STATUS_ASSERT(offsetof(JobStatusTable, entries) == 16, "entries");
JOB_STATUS_ASSERT(sizeof(JobStatusTable) == 16 + 128 * 656, "JobStatusTable size");

#endif
