// The daily erase of stale temporary files: once per calendar day and printer driver, the
// first job removes the signed temporary files that crashed or killed jobs of the driver family
// left in the temp folder. The day of the last erase is kept in the registry under the driver's
// key, as the 16-byte date record "LastEraseTime".
#pragma once

#include <cstdint>

#include "despool/job.h"

namespace kvt {

inline constexpr const char* kLastEraseTimeValue = "LastEraseTime";
inline constexpr std::uint32_t kDateRecordSize = 16;
// A file is stale when its last write lies more than this many seconds back.
inline constexpr std::int64_t kStaleAgeSeconds = 86400;
// The families of temporary files, erased in this order: the despooler's own page indexes and
// work files, then two kinds that the driver front end leaves behind.
inline constexpr const char* kStaleFilePrefixes[] = {"DSP", "~KVG", "~KVJ"};

// Compares the job's submission date (year, month, day) with "LastEraseTime" under the job's
// registry key, created when missing: a missing value, or one that is not a 16-byte binary
// value, is replaced with the job's record and nothing is erased; an earlier date is replaced
// and the stale files of every family are erased from the temp folder in the job's spoolFolder;
// a later date (the clock was set back) is replaced without an erase; the same date changes
// nothing. Without a registry key, or when the registry cannot be used, nothing happens. Never
// throws.
void RunDailyErase(DespoolJob& job);

// Erases from the job's spoolFolder the files named `prefix`*.tmp whose last write lies more
// than a day back and whose first 16 bytes are the piece signature. A file that cannot be
// opened without sharing (another process holds it) stays, and so does every file when the
// job keeps its files.
void EraseStaleFiles(const DespoolJob& job, const char* prefix);
// The same, with the ages taken from `now` (seconds since 1970).
void EraseStaleFilesAsOf(const DespoolJob& job, const char* prefix, std::int64_t now);

}  // namespace kvt
