// The daily erase gate on the registry and the erase of one family of stale files. Two jobs
// that start on a new day may both erase; each file is opened without sharing before it is
// judged, and only files older than a day are touched, so no file in use is lost. The temp
// folder is open to every user: only plain names are joined to it, and only regular files of
// this user, opened without following links or waiting, are judged and deleted.
#include "despool/daily_erase.h"

#include <cstdio>
#include <cstring>

#include "common/byte_order.h"
#include "common/settings_piece_layout.h"
#include "common/spool_name.h"
#include "despool/spool_files.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/registry.h"

namespace kvt {
namespace {

// The calendar day of a date record's year, month and day words, ordered year first.
std::uint64_t DayOf(std::uint16_t year, std::uint16_t month, std::uint16_t day) {
  return std::uint64_t{year} << 32 | std::uint64_t{month} << 16 | day;
}

enum class Stored { Earlier, Same, Later, Unusable, Unreadable };

// How the stored "LastEraseTime" stands against `today`; at most 16 bytes are read.
Stored CompareStoredDay(plat::Handle key, const plat::SystemTime& today) {
  unsigned char record[kDateRecordSize];
  std::uint32_t size = 0;
  if (!plat::ReadBinary(key, kLastEraseTimeValue, record, sizeof record, &size)) {
    switch (plat::LastError()) {
      case plat::Error::NotFound:        // the first job of this driver
      case plat::Error::InvalidData:     // not a binary value
      case plat::Error::BufferTooSmall:  // longer than a date record
        return Stored::Unusable;
      default:
        return Stored::Unreadable;
    }
  }
  if (size != kDateRecordSize) return Stored::Unusable;
  const std::uint64_t stored = DayOf(LoadLe16(record), LoadLe16(record + 2), LoadLe16(record + 6));
  const std::uint64_t now = DayOf(today.year, today.month, today.day);
  if (stored < now) return Stored::Earlier;
  return stored == now ? Stored::Same : Stored::Later;
}

void StoreDay(plat::Handle key, const plat::SystemTime& today) {
  const std::uint16_t words[] = {today.year,   today.month,  today.dayOfWeek, today.day,
                                 today.hour,   today.minute, today.second,    today.milliseconds};
  unsigned char record[kDateRecordSize];
  for (std::size_t i = 0; i < 8; ++i) StoreLe16(record + 2 * i, words[i]);
  plat::WriteBinary(key, kLastEraseTimeValue, record, sizeof record);  // a failure erases nothing
}

// Whether the file is a stale signed file of this user that no one holds: opened without
// sharing, without following a link and without waiting on a pipe, a regular file of this user
// last written more than a day before `now` (by what was opened, not by the folder's entry),
// whose first 16 bytes are the piece signature.
bool IsStaleSignedAndFree(const char* path, std::int64_t now) {
  const plat::OwnedHandle file(plat::OpenOwnedFile(path, plat::kGenericRead, plat::kShareNone));
  if (!file.Valid()) return false;
  std::int64_t lastWrite = 0;
  if (!plat::OpenFileLastWriteTime(file.get(), &lastWrite) || now - lastWrite <= kStaleAgeSeconds) {
    return false;
  }
  unsigned char head[kSignatureSize];
  std::uint32_t read = 0;
  return plat::ReadFile(file.get(), head, sizeof head, &read) && read == sizeof head &&
         std::memcmp(head, kPieceSignature, kSignatureSize) == 0;
}

}  // namespace

void RunDailyErase(DespoolJob& job) {
  if (job.registryKeyPath[0] == '\0') return;
  try {
    const plat::OwnedHandle key(plat::CreateKey(
        job.registryKeyPath, "", plat::kKeyNonVolatile,
        plat::kKeyQueryValue | plat::kKeySetValue | plat::kKeyCreateSubKey));
    if (!key.Valid()) return;
    const Stored stored = CompareStoredDay(key.get(), job.submittedTime);
    if (stored == Stored::Unreadable || stored == Stored::Same) return;
    StoreDay(key.get(), job.submittedTime);
    if (stored != Stored::Earlier) return;
    for (const char* prefix : kStaleFilePrefixes) EraseStaleFiles(job, prefix);
  } catch (...) {
    // The registry ran out of memory on the way: the job goes on without the erase.
  }
}

void EraseStaleFiles(const DespoolJob& job, const char* prefix) {
  EraseStaleFilesAsOf(job, prefix, plat::SecondsNow());
}

void EraseStaleFilesAsOf(const DespoolJob& job, const char* prefix, std::int64_t now) {
  char name[plat::kMaxPath];
  char path[plat::kMaxPath];
  const int length = std::snprintf(name, sizeof name, "%s*.tmp", prefix);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof name ||
      !JoinPath(path, sizeof path, job.spoolFolder, name)) {
    return;
  }
  plat::FindData found{};
  const plat::Handle search = plat::FindFirstFile(path, &found);
  if (search == plat::kInvalidHandle) return;
  do {
    // A name the spool-name check refuses (a `\` in a host name, "..") would lead out of the
    // folder once joined; the entry's own date only spares opening what is plainly young.
    if (found.isFolder || now - found.lastWrite <= kStaleAgeSeconds ||
        !IsSafeSpoolName(found.name) || !JoinPath(path, sizeof path, job.spoolFolder, found.name)) {
      continue;
    }
    if (IsStaleSignedAndFree(path, now)) DeleteSpoolFile(job, path);  // a failed deletion is let be
  } while (plat::FindNextFile(search, &found));
  plat::CloseHandle(search);
}

}  // namespace kvt
