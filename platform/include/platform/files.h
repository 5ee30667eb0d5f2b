// Files: open with access, share mode and disposition; read, write, seek, size, delete,
// last-write time; unique temporary names; directory search.
//
// A call that cannot get the memory it needs fails with Error::NoMemory, having closed what it
// opened and removed a file it made; none lets an exception out.
//
// Paths are the system's own (`\` or `/` separators, optional drive prefix) or plain host
// paths; the layer turns them into host paths (see paths.h). Share modes hold between all
// processes that open files through this layer: an open that its share mode, or the share
// mode of an open that is already there, excludes fails with Error::SharingViolation.
#pragma once

#include <cstdint>

#include "platform/handle.h"

namespace plat {

// Desired access (the values of the original system, so records and callers pass them on).
inline constexpr std::uint32_t kGenericRead = 0x80000000u;
inline constexpr std::uint32_t kGenericWrite = 0x40000000u;
inline constexpr std::uint32_t kDeleteAccess = 0x00010000u;

// Share mode: what later opens of the same file may do while this one is open.
inline constexpr std::uint32_t kShareNone = 0;
inline constexpr std::uint32_t kShareRead = 0x1;
inline constexpr std::uint32_t kShareWrite = 0x2;
inline constexpr std::uint32_t kShareDelete = 0x4;

// Creation disposition.
enum class Disposition : std::uint32_t {
  CreateNew = 1,         // fails with AlreadyExists when the file exists
  CreateAlways = 2,      // creates, or truncates an existing file
  OpenExisting = 3,      // fails with NotFound when the file does not exist
  OpenAlways = 4,        // opens, or creates when missing; never truncates
  TruncateExisting = 5,  // opens and truncates; fails when missing
};

// Attributes and flags: accepted and ignored where the host has no equivalent.
inline constexpr std::uint32_t kAttributeReadOnly = 0x01;
inline constexpr std::uint32_t kAttributeNormal = 0x80;
inline constexpr std::uint32_t kAttributeTemporary = 0x100;

// Opens or creates a file. kInvalidHandle on failure, with LastError() set.
Handle OpenFile(const char* path, std::uint32_t access, std::uint32_t share,
                Disposition disposition, std::uint32_t attributes = kAttributeNormal);

// Creates a file anew (as Disposition::CreateAlways does) at a path that comes from outside,
// such as a setting, without letting the path reach what its owner did not mean: a symbolic
// link at the last component is refused, never followed; so is anything but a regular file (a
// folder, a device, a pipe), which is not even opened; an existing regular file is cut to zero
// only when it belongs to this user, and only once the share mode holds. A refusal fails with
// AccessDenied and leaves what has the name as it was. Folders on the way are followed. The
// file made or replaced has mode 0600 (only this user may read or write it), whatever the umask.
Handle CreateOwnedFile(const char* path, std::uint32_t access, std::uint32_t share);

// Opens an existing file found in a folder that others may write to (the temp folder, a path
// taken from a setting), as OpenFile with Disposition::OpenExisting does, but a symbolic link
// at the last component is refused, never followed; the open never waits (a pipe or a device
// is refused at once, not waited on for a peer); and only a regular file of this user is
// opened. A refusal fails with AccessDenied. Judge the file by the handle (FileSize,
// OpenFileLastWriteTime), not by its name, which may meanwhile name something else.
Handle OpenOwnedFile(const char* path, std::uint32_t access, std::uint32_t share);

// This process's standard input as a file handle for reading (a pipe, a file or a terminal, as
// the caller was given it); closing the handle leaves standard input open. kInvalidHandle,
// with LastError() set, when there is none.
Handle OpenStandardInput();

// Reads up to `count` bytes at the file position; *done gets the count read (0 at the end).
bool ReadFile(Handle file, void* buffer, std::uint32_t count, std::uint32_t* done);
// Writes `count` bytes at the file position; *done gets the count accepted.
bool WriteFile(Handle file, const void* bytes, std::uint32_t count, std::uint32_t* done);

enum class SeekFrom { Begin, Current, End };
// Moves the file position; *position (may be null) gets the new position.
bool SeekFile(Handle file, std::int64_t offset, SeekFrom from, std::uint64_t* position);
bool FileSize(Handle file, std::uint64_t* size);
// Cuts or extends the file to the current position.
bool SetEndOfFile(Handle file);

// Deletes a file. Fails with SharingViolation while it is open without kShareDelete.
bool DeleteFile(const char* path);
// Last write time of a file, in seconds since 1970-01-01 UTC.
bool FileLastWriteTime(const char* path, std::int64_t* seconds);
// The same of an open file: of what was opened, whatever has its name now.
bool OpenFileLastWriteTime(Handle file, std::int64_t* seconds);
bool FileExists(const char* path);
// A regular file, not a folder, pipe or device (whose content is only known when it is read).
bool RegularFileExists(const char* path);
bool CreateFolder(const char* path);
bool FolderExists(const char* path);
// Whether the file or folder at `path` lies on a network file system (NFS, SMB/CIFS, AFS,
// Coda, NCP, 9P, Ceph): the platform's "network drive". False when it is local or cannot be
// examined (LastError() tells then).
bool IsOnNetworkFileSystem(const char* path);

// How a folder meant for one user's own files stands.
enum class PrivateFolder {
  Ready,         // a real folder of this user that nobody else may write to
  NotAFolder,    // something other than a folder has the name
  SymbolicLink,  // the name is a symbolic link, which is never followed
  OtherOwner,    // the folder belongs to another user
  OpenToOthers,  // its group or others may write to it
  Failed,        // it could not be made or examined; LastError() tells
};
// Makes `path` a folder of this user with mode 0700 when the name is free (its parent must
// exist), and checks the folder that has the name otherwise. Only the last component is
// checked; a symbolic link there is refused, never followed.
PrivateFolder MakePrivateFolder(const char* path);

// Picks a unique name in `folder`: the first three characters of `prefix`, four upper-case
// hexadecimal digits and ".TMP". With `unique` 0 the file is created empty and exclusively,
// so that no two callers (threads or processes) ever get the same name; otherwise the name is
// built from the low 16 bits of `unique` and nothing is created. `out` receives the path
// (folder, separator, name) and must hold `outSize` bytes. Returns the number used, 0 on failure.
std::uint32_t GetTempFileName(const char* folder, const char* prefix, std::uint32_t unique,
                              char* out, std::uint32_t outSize);
// As GetTempFileName with `unique` 0, for a file that holds or describes a job: it is created
// with mode 0600 (only this user may read or write it), whatever the umask.
std::uint32_t GetPrivateTempFileName(const char* folder, const char* prefix, char* out,
                                     std::uint32_t outSize);
// As GetTempFileName with `unique` 0, but the name made is a further name (a hard link) of the
// file `from`, which keeps its own: no byte is copied, and the file's bytes stay until both
// names are gone. `from` must be a plain file (not a symbolic link) of this user with no other
// name, on the folder's file system; NotSupported when it is not (a file that can only be
// copied).
std::uint32_t LinkTempFileName(const char* from, const char* folder, const char* prefix,
                               char* out, std::uint32_t outSize);

// Directory search. The pattern's last component may hold `*` and `?`, matched with the
// original system's rules regardless of case ("DSP*.tmp" finds "DSP1A2B.TMP"; "*.*" finds
// every name; a trailing "." matches names without extension).
struct FindData {
  char name[260];         // the entry's name, without its folder
  std::uint64_t size;
  std::int64_t lastWrite;  // seconds since 1970-01-01 UTC
  bool isFolder;
};
// Returns a search handle and the first match, or kInvalidHandle (NotFound when nothing
// matches). Close the handle with CloseHandle.
Handle FindFirstFile(const char* pattern, FindData* data);
bool FindNextFile(Handle search, FindData* data);  // false with NotFound at the end

}  // namespace plat
