/* A job's outcome: how the replay server let a job go, for the front end to read. Plain C,
 * fixed-width types and no pointers, so the layout is the same with 32- and 64-bit pointers.
 *
 * Where it lives. The server leaves it in the job's piece channel ("ORVEL ReplayC" + id,
 * 65,535 bytes) at JOB_OUTCOME_OFFSET, beside the "ERROR" mark at offset 0, which stays where
 * it always was: a front end that reads only "ERROR" keeps working. The server writes the whole
 * record, then `magic` (a release store), then "ERROR"; it zeroes `magic` when it opens the
 * job's objects. A front end that has seen "ERROR" reads `magic` (an acquire load) and takes
 * the record only when it reads JOB_OUTCOME_MAGIC; otherwise the server gave no outcome (a
 * server without this record, or one that could not open the job's objects), and the job
 * counts as failed. The front end writes piece names behind the record path; they never reach
 * this offset (a batch holds at most 127 names of at most 259 characters).
 *
 * The despooler fills the same record through its optional entry DrvSplJobOutcome, which the
 * server calls after the end of document (or before it closes a job given up); the server adds
 * what it saw itself (a spooler that refused the document, an abort piece) and writes it into
 * the channel. A despooler without the entry counts as printed when no notice was raised.
 *
 *   JobOutcomeRecord (448 bytes, little-endian)
 *     offset size field        meaning
 *        0    4  magic        JOB_OUTCOME_MAGIC once the record is complete, else 0
 *        4    2  version      JOB_OUTCOME_VERSION
 *        6    2  kind         JOB_OUTCOME_PRINTED, _FAILED, _CANCELLED or _CAPTURED
 *        8    2  noticeCount  error notices raised during the job (may exceed the list)
 *       10    2  flags        JOB_OUTCOME_FLAG_ABANDONED: the despooler's worker did not end
 *                             in time and was left running (see below); other bits 0
 *       12   16  notices[8]   the first eight notice codes (503, 504, ...) in the order raised
 *       28    4  failedPage   the page (from 1) at which the job failed; 0 when none
 *       32  416  reason[416]  one line in plain words, NUL-terminated, cut to 415 bytes;
 *                             empty for a clean printed job
 *
 * Kinds. Printed: every page was handed to the job-control module, the output channel closed
 * with its last flush, and the spooler accepted the document. Failed: anything else that ended
 * the job; `reason` says what. Cancelled: the job was aborted (an abort piece from its front
 * end, or the spooler cancelled the document). Captured: the capture switch diverted the job's
 * pieces into the capture file; `reason` names the file, and nothing reached the printer.
 */
#ifndef KVT_JOB_OUTCOME_H
#define KVT_JOB_OUTCOME_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define JOB_OUTCOME_OFFSET 0xFE00u /* 65024, inside the 65,535-byte piece channel */
#define JOB_OUTCOME_MAGIC 0x434F564Bu /* "KVOC" read as little-endian bytes */
#define JOB_OUTCOME_VERSION 1u
#define JOB_OUTCOME_NOTICE_SLOTS 8
#define JOB_OUTCOME_REASON_SIZE 416

#define JOB_OUTCOME_PRINTED 1u
#define JOB_OUTCOME_FAILED 2u
#define JOB_OUTCOME_CANCELLED 3u
#define JOB_OUTCOME_CAPTURED 4u

/* The worker that writes the job's output did not end within twice the output stall limit:
 * it was left running with the job's memory and modules, and the server must leave the output
 * handle open and the despooler loaded rather than pull them from under it. */
#define JOB_OUTCOME_FLAG_ABANDONED 0x1u
/* The failure is the output's (a write or its close refused): `reason` says what and what to do,
 * and the front end, which knows what the user named as the output, names it. */
#define JOB_OUTCOME_FLAG_OUTPUT 0x2u

typedef struct JobOutcomeRecord {
  uint32_t magic;
  uint16_t version;
  uint16_t kind;
  uint16_t noticeCount;
  uint16_t flags;
  uint16_t notices[JOB_OUTCOME_NOTICE_SLOTS];
  uint32_t failedPage;
  char reason[JOB_OUTCOME_REASON_SIZE];
} JobOutcomeRecord;

/* The despooler's optional entry, bound by name: fills `outcome` (magic included) with the
 * job's outcome as the despooler knows it; 1 when filled, 0 for a null record. Called on the
 * server's worker thread after DrvSplEndDoc (or instead of it for a job given up) and before
 * DrvSplClose. With a null job it tells why the thread's last DrvSplStartDoc refused its job (a
 * failed outcome whose reason says what to do), when the despooler knows: 1 then, else 0. */
typedef uint32_t (*DrvSplJobOutcomeEntry)(void* job, JobOutcomeRecord* outcome);
#define JOB_OUTCOME_ENTRY_NAME "DrvSplJobOutcome"

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define JOB_OUTCOME_ASSERT(condition, text) static_assert(condition, text)
#else
#define JOB_OUTCOME_ASSERT(condition, text) _Static_assert(condition, text)
#endif

JOB_OUTCOME_ASSERT(sizeof(JobOutcomeRecord) == 448, "JobOutcomeRecord size");
JOB_OUTCOME_ASSERT(offsetof(JobOutcomeRecord, magic) == 0, "magic");
JOB_OUTCOME_ASSERT(offsetof(JobOutcomeRecord, version) == 4, "version");
JOB_OUTCOME_ASSERT(offsetof(JobOutcomeRecord, kind) == 6, "kind");
JOB_OUTCOME_ASSERT(offsetof(JobOutcomeRecord, noticeCount) == 8, "noticeCount");
JOB_OUTCOME_ASSERT(offsetof(JobOutcomeRecord, flags) == 10, "flags");
JOB_OUTCOME_ASSERT(offsetof(JobOutcomeRecord, notices) == 12, "notices");
JOB_OUTCOME_ASSERT(offsetof(JobOutcomeRecord, failedPage) == 28, "failedPage");
JOB_OUTCOME_ASSERT(offsetof(JobOutcomeRecord, reason) == 32, "reason");
JOB_OUTCOME_ASSERT(JOB_OUTCOME_OFFSET + sizeof(JobOutcomeRecord) <= 65535u,
                   "the record fits the piece channel");

#endif
