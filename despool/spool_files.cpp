// The despooler's signed-file, temporary-file and path routines.
#include "despool/spool_files.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "common/error_notice.h"
#include "despool/outcome.h"
#include "platform/error.h"
#include "platform/paths.h"

namespace kvt {
namespace {

// MapSignedFile refuses any file larger than this.
constexpr std::uint64_t kLargestMappableFile = 0xFFFFFFFFull;  // sizes fit 32 bits

// The text and its terminator are copied only when they fit, so `out` is untouched on failure and
// the last error reads BufferTooSmall. For example, a 40-byte field takes at most 39 characters.
bool CopyIfFits(char* out, std::size_t outSize, const std::string& text) {
  if (text.size() >= outSize) {
    plat::SetLastError(plat::Error::BufferTooSmall);
    return false;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

bool DeleteSpoolFile(const DespoolJob& job, const char* path) {
  // KeepFiles is tested before the null check, so a job that keeps its files reports success even
  // for a null path.
  if (job.HasFlag(JobFlag::KeepFiles)) return true;
  if (path == nullptr) return false;
  return plat::DeleteFile(path);
}

plat::Handle CreateSpoolTempFile(const DespoolJob& job, char* out, std::size_t outSize,
                                 const char* prefix, std::uint32_t access, bool sign) {
  if (out == nullptr || job.spoolFolder[0] == '\0') return plat::kInvalidHandle;
  // The size given to the platform is clamped to the longest path length, whatever the length of
  // `out`.
  const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(outSize, plat::kMaxPath));
  if (plat::GetPrivateTempFileName(job.spoolFolder, prefix, out, size) == 0) {
    return plat::kInvalidHandle;
  }

  const plat::Handle file = plat::OpenFile(out, access, plat::kShareDelete,
                                           plat::Disposition::CreateAlways,
                                           plat::kAttributeTemporary);
  // Only a failed open raises notice 504; a failure to get a name returns silently.
  if (file == plat::kInvalidHandle) {
    RaiseJobNotice(job, kNoticeSpoolFile);
    return plat::kInvalidHandle;
  }
  if (sign) {
    std::uint32_t written = 0;
    const bool wrote = plat::WriteFile(file, kPieceSignature, kSignatureSize, &written);
    if (!wrote || written != kSignatureSize) {
      // A write that succeeds but is short is reported as DiskFull. The error is saved before the
      // close and the notice and set again afterwards, so the caller sees the write's error.
      const plat::Error error = wrote ? plat::Error::DiskFull : plat::LastError();
      plat::CloseHandle(file);
      RaiseJobNotice(job, kNoticeSpoolFile);
      plat::SetLastError(error);
      return plat::kInvalidHandle;
    }
  }
  return file;
}

plat::Handle OpenSignedFile(const char* path, std::uint32_t access, std::uint32_t share,
                            plat::Disposition disposition, std::uint32_t attributes) {
  const plat::Handle file = plat::OpenFile(path, access, share, disposition, attributes);
  if (file == plat::kInvalidHandle) return plat::kInvalidHandle;
  // The signature bytes are read and thrown away, never compared. A short read still succeeds and
  // leaves the file at its end.
  char scratch[kSignatureSize];
  std::uint32_t read = 0;
  if (!plat::ReadFile(file, scratch, kSignatureSize, &read)) {
    const plat::Error error = plat::LastError();
    plat::CloseHandle(file);
    plat::SetLastError(error);
    return plat::kInvalidHandle;
  }
  return file;
}

plat::Handle MapSignedFile(plat::Handle file, std::uint32_t protect, std::uint64_t maxSize,
                           const char* name) {
  std::uint64_t size = 0;
  if (!plat::FileSize(file, &size)) return plat::kNoHandle;
  // A file must hold at least one payload byte past the 16 signature bytes. For example, a 16-byte
  // file is refused, and so is a 17-byte file mapped with maxSize 16.
  if (size <= kSignatureSize || size > kLargestMappableFile ||
      (maxSize != 0 && maxSize <= kSignatureSize)) {
    plat::SetLastError(plat::Error::InvalidArgument);
    return plat::kNoHandle;
  }
  return plat::CreateFileMapping(file, protect, maxSize, name);
}

void* MapSignedView(plat::Handle mapping, std::uint32_t access, std::uint64_t offset,
                    std::size_t bytes) {
  // The returned address is shifted past the signature, and UnmapSignedView subtracts the
  // signature size again to find the view's base. That arithmetic only holds for views that start
  // at offset 0.
  if (offset != 0 || (bytes != 0 && bytes <= kSignatureSize)) {
    plat::SetLastError(plat::Error::InvalidArgument);
    return nullptr;
  }
  void* view = plat::MapViewOfFile(mapping, access, offset, bytes);
  if (view == nullptr) return nullptr;
  return static_cast<char*>(view) + kSignatureSize;
}

void UnmapSignedView(const void* payload) {
  if (payload == nullptr) return;
  plat::UnmapViewOfFile(static_cast<const char*>(payload) - kSignatureSize);
}

bool BuildLeafName(char* out, std::size_t outSize, const char* path) {
  if (out == nullptr || path == nullptr) return false;
  // SplitPath builds strings, so running out of memory throws; the exception is turned into
  // NoMemory and false.
  try {
    const plat::PathParts parts = plat::SplitPath(path);
    return CopyIfFits(out, outSize, parts.name + parts.extension);
  } catch (const std::exception&) {
    plat::SetLastError(plat::Error::NoMemory);
    return false;
  }
}

bool JoinPath(char* out, std::size_t outSize, const char* folder, const char* name) {
  if (out == nullptr || folder == nullptr || name == nullptr) return false;
  const std::size_t folderLength = std::strlen(folder);
  const std::size_t nameLength = std::strlen(name);
  const std::size_t limit = std::min<std::size_t>(outSize, plat::kMaxPath);
  // The 1 counts the separator, and `>=` leaves room for the terminator. For example, a
  // 5-character folder and an 8-character name need a limit of at least 15.
  if (folderLength + 1 + nameLength >= limit) {
    plat::SetLastError(plat::Error::BufferTooSmall);
    return false;
  }
  std::memcpy(out, folder, folderLength);
  out[folderLength] = '\\';
  std::memcpy(out + folderLength + 1, name, nameLength + 1);
  return true;
}

// calloc returns zero-filled memory, which the header promises for these blocks.
void* AllocateBlock(std::size_t size) { return std::calloc(1, size); }

bool ReleaseBlock(void* block) {
  std::free(block);
  return true;
}

void ReleaseModule(plat::Module module) {
  if (module != nullptr) plat::UnloadModule(module);
}

}  // namespace kvt
