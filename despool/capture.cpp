// Capture mode and keep-files mode: the switch in the registry and the capture writes. The
// capture file's path comes from the registry, so it is created through CreateOwnedFile (mode
// 0600; a symbolic link there is refused, and only a regular file of the job's own user is
// replaced), and only where nothing is, or a previous capture with its index.
#include "despool/capture.h"

#include <cstring>
#include <string>

#include "common/capture_index.h"
#include "common/error_notice.h"
#include "despool/outcome.h"
#include "despool/spool_files.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/mapping.h"
#include "platform/registry.h"

namespace kvt {
namespace {

constexpr const char* kClueKey = "SOFTWARE\\ORVEL\\PRINTER\\KVCLUE";
constexpr const char* kClueValue = "KVCLUE";
constexpr const char* kClueFileValue = "KVCLUEFILE";
constexpr std::uint32_t kClueCapture = 1;
constexpr std::uint32_t kClueKeepFiles = 2;
constexpr std::uint32_t kClueNormal = 0;
constexpr std::uint64_t kLargestPiece = 0xFFFFFFFFull;  // a piece is shorter than 4 GiB

bool WriteAll(plat::Handle file, const void* bytes, std::uint32_t count) {
  std::uint32_t done = 0;
  return plat::WriteFile(file, bytes, count, &done) && done == count;
}

// Lists an entry in the capture index. An entry the index does not list would make the pair
// unreadable, so a failure here fails the capture of the piece.
bool RecordEntry(DespoolJob& job, CaptureEntry::Kind kind, std::uint64_t length,
                 std::uint8_t settingsType = 0) {
  char line[kCaptureEntryLineSize];
  const std::size_t size = FormatCaptureEntry({kind, settingsType, length}, line);
  return size != 0 && WriteAll(job.captureIndexFile, line, static_cast<std::uint32_t>(size));
}

// Whether the file at `indexPath` is a capture index: a regular file of this user, opened
// without following a link or waiting, that begins with the index header.
bool IsCaptureIndex(const char* indexPath) {
  const plat::OwnedHandle index(plat::OpenOwnedFile(indexPath, plat::kGenericRead, plat::kShareRead));
  if (!index.Valid()) return false;
  char head[sizeof kCaptureIndexHeader - 1];
  std::uint32_t read = 0;
  return plat::ReadFile(index.get(), head, sizeof head, &read) && read == sizeof head &&
         std::memcmp(head, kCaptureIndexHeader, sizeof head) == 0;
}

// Whether something has the name (a file, a link, a folder); an unexaminable name counts too.
bool NameTaken(const char* path) {
  return plat::FileExists(path) || (plat::LastError() != plat::Error::NotFound &&
                                    plat::LastError() != plat::Error::PathNotFound);
}

constexpr const char* kNameAnother =
    "; name another file: kvtreg set 'SOFTWARE\\ORVEL\\PRINTER\\KVCLUE' KVCLUEFILE sz PATH";

// What is at the name of a capture file that was not replaced; it stays as it was.
std::string NotReplaced(const char* path) {
  return std::string("the capture file ") + path +
         " was not replaced: a symbolic link, another user's file or one that is no earlier "
         "capture is there" + kNameAnother;
}

// Why the capture file `path` (or its index) could not be made, as one line.
std::string CaptureRefusal(const char* path, plat::Error error) {
  if (error == plat::Error::AccessDenied) return NotReplaced(path);
  return std::string("the capture file ") + path + " cannot be made (" + plat::ErrorText(error) +
         ")" + kNameAnother;
}

// Creates the capture file and its index at `path`; false, with both closed, when either
// cannot be created or the index cannot take its header (the start is then refused, with the
// reason). A name that is taken is replaced only when it is a previous capture, which its index
// says: any other file there stays as it was.
bool CreateCaptureFiles(DespoolJob& job, const char* path) {
  char indexPath[plat::kMaxPath + sizeof kCaptureIndexSuffix];
  std::memcpy(indexPath, path, std::strlen(path));
  std::memcpy(indexPath + std::strlen(path), kCaptureIndexSuffix, sizeof kCaptureIndexSuffix);
  const bool pathTaken = NameTaken(path);
  if ((pathTaken || NameTaken(indexPath)) && !IsCaptureIndex(indexPath)) {
    RefuseJobStart(NotReplaced(pathTaken ? path : indexPath));
    return false;
  }
  const plat::Handle capture = plat::CreateOwnedFile(path, plat::kGenericWrite, plat::kShareNone);
  if (capture == plat::kInvalidHandle) {
    RefuseJobStart(CaptureRefusal(path, plat::LastError()));
    return false;
  }
  job.captureFile = capture;
  const plat::Handle index =
      plat::CreateOwnedFile(indexPath, plat::kGenericWrite, plat::kShareNone);
  if (index != plat::kInvalidHandle) job.captureIndexFile = index;
  if (index == plat::kInvalidHandle ||
      !WriteAll(index, kCaptureIndexHeader, sizeof kCaptureIndexHeader - 1)) {
    RefuseJobStart(CaptureRefusal(indexPath, plat::LastError()));
    CloseCaptureFiles(job);
    return false;
  }
  return true;
}

// The page piece's data into the capture file. False when any step fails.
bool CopyPageData(DespoolJob& job, const char* path) {
  if (path == nullptr) return false;
  const plat::Handle file = plat::OpenFile(path, plat::kGenericRead | plat::kGenericWrite,
                                           plat::kShareNone, plat::Disposition::OpenExisting,
                                           plat::kAttributeTemporary);
  if (file == plat::kInvalidHandle) return false;
  bool copied = false;
  std::uint64_t size = 0;
  if (plat::FileSize(file, &size) && size > kPageHeaderSize && size <= kLargestPiece) {
    const plat::Handle mapping = MapSignedFile(file, plat::kPageReadWrite);
    if (mapping != plat::kNoHandle) {
      if (void* view = MapSignedView(mapping, plat::kMapWrite)) {
        auto* payload = static_cast<unsigned char*>(view);
        std::memcpy(payload - kSignatureSize, kPieceSignature, kSignatureSize);
        const auto length = static_cast<std::uint32_t>(size - kPageHeaderSize);
        copied = WriteAll(job.captureFile, payload + (kPageHeaderSize - kSignatureSize), length) &&
                 RecordEntry(job, CaptureEntry::Kind::Page, length);
        UnmapSignedView(view);
      }
      plat::CloseHandle(mapping);
    }
  }
  plat::CloseHandle(file);
  return copied;
}

}  // namespace

bool ReadCaptureSwitch(DespoolJob& job) {
  const plat::OwnedHandle key(
      plat::OpenKey(kClueKey, plat::kKeyRead | plat::kKeySetValue | plat::kKeyCreateSubKey));
  if (!key.Valid()) return true;
  // Read and taken back to 0 in one step, so that of two jobs starting together one captures.
  std::uint32_t clue = kClueNormal;
  if (!plat::CompareExchangeNumber(key.get(), kClueValue, kClueCapture, kClueNormal, &clue) ||
      (clue != kClueCapture && clue != kClueKeepFiles)) {
    return true;
  }
  if (clue == kClueKeepFiles) {
    job.SetFlags(JobFlag::KeepFiles);
    return true;
  }
  job.SetFlags(JobFlag::Capture);
  // A text of at most 259 characters, or nothing is taken.
  char path[plat::kMaxPath] = {};
  const bool read = plat::ReadText(key.get(), kClueFileValue, path, sizeof path);
  // Missing: every capture write fails with its notice. Unusable: the start fails.
  if (!read && plat::LastError() == plat::Error::NotFound) return true;
  if (!read || path[0] == '\0') {
    RefuseJobStart(std::string("the capture switch is on, but its KVCLUEFILE is no text of 1 to "
                               "259 characters") +
                   kNameAnother);
    return false;
  }
  if (!CreateCaptureFiles(job, path)) return false;
  NoteJobCaptured(job, path);
  return true;
}

bool CaptureSettings(DespoolJob& job, std::uint8_t type, std::span<const unsigned char> payload) {
  const unsigned char typeEntry[kCaptureTypeEntrySize] = {type, 0, 0, 0};
  const auto length = static_cast<std::uint32_t>(payload.size());
  return WriteAll(job.captureFile, typeEntry, sizeof typeEntry) &&
         WriteAll(job.captureFile, payload.data(), length) &&
         RecordEntry(job, CaptureEntry::Kind::Settings, sizeof typeEntry + payload.size(), type);
}

bool CapturePage(DespoolJob& job, const char* path) {
  if (!CopyPageData(job, path)) {
    RaiseJobNotice(job, kNoticeSpoolFile);
    return false;
  }
  DeleteSpoolFile(job, path);
  return true;
}

bool CaptureWrite(DespoolJob& job, const void* data, std::uint32_t count, std::uint32_t* taken) {
  std::uint32_t done = 0;
  const bool written = plat::WriteFile(job.captureFile, data, count, &done) && done == count &&
                       (count == 0 || RecordEntry(job, CaptureEntry::Kind::Write, count));
  if (taken != nullptr) *taken = done;
  if (!written) RaiseJobNotice(job, kNoticeSpoolFile);
  return written;
}

void CloseCaptureFiles(DespoolJob& job) {
  CloseFileField(&job.captureFile);
  CloseFileField(&job.captureIndexFile);
}

}  // namespace kvt
