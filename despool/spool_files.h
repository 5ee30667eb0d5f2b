// The despooler's file conventions in one place: signed files (16 signature bytes, then the
// payload), unique temporary files in the job's spool folder, deletion that honours the job's
// KeepFiles flag, and the composition of paths. The routines keep no state and may be called
// from any thread of a job.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/settings_piece_layout.h"
#include "despool/job.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/mapping.h"
#include "platform/module.h"

namespace kvt {

// Deletes a file of the job, unless the job keeps its files. True when the file was kept or
// deleted, false when the deletion failed.
bool DeleteSpoolFile(const DespoolJob& job, const char* path);

// Creates a unique temporary file in the job's spool folder (the first three characters of
// `prefix`, four hexadecimal digits, ".TMP") and opens it with `access`, no sharing but the
// deletion of its name (a job whose worker was given up still removes its files). With
// `sign` the signature is written and the file is positioned after it. Writes the file's path
// into `out` (`outSize` bytes; 260 by convention). Returns the open file, or kInvalidHandle:
// silently when no name could be had (an empty spool folder included); with error notice 504
// when the file could not be opened or signed, in which case the empty file stays behind.
plat::Handle CreateSpoolTempFile(const DespoolJob& job, char* out, std::size_t outSize,
                                 const char* prefix, std::uint32_t access, bool sign);

// Opens a file as plat::OpenFile does and reads past its first 16 bytes, without comparing
// them (at the end of a file shorter than that). kInvalidHandle when the open or read fails.
plat::Handle OpenSignedFile(const char* path, std::uint32_t access, std::uint32_t share,
                            plat::Disposition disposition,
                            std::uint32_t attributes = plat::kAttributeNormal);

// Maps a signed file as plat::CreateFileMapping does, but only when it holds a payload: a
// file of 16 bytes or less, of 4 GiB or more, or a `maxSize` (other than 0 for the whole
// file) of 16 or less is refused. kNoHandle on failure.
plat::Handle MapSignedFile(plat::Handle file, std::uint32_t protect, std::uint64_t maxSize = 0,
                           const char* name = nullptr);

// Maps a view of a signed file's mapping from its first byte and returns the address of
// payload offset 0, just past the signature. `bytes` 0 maps the whole mapping; otherwise it
// must exceed the 16 signature bytes. Views start at offset 0, where the signature lies; any
// other offset is refused. Null on failure.
void* MapSignedView(plat::Handle mapping, std::uint32_t access, std::uint64_t offset = 0,
                    std::size_t bytes = 0);

// Unmaps the whole view behind an address that MapSignedView returned; null is ignored.
void UnmapSignedView(const void* payload);

// Writes the name and extension of `path` (drive and folder dropped, by the platform's path
// split) into `out`. False, with `out` untouched, when the result does not fit `outSize` bytes.
bool BuildLeafName(char* out, std::size_t outSize, const char* path);

// Writes `folder`, one `\` and `name` into `out`. No separator is tested or removed ("D:" gives
// the drive's root; a folder ending in `\` gives a doubled one). False, with `out` untouched,
// when the result would not fit `outSize` bytes or a 260-byte path.
bool JoinPath(char* out, std::size_t outSize, const char* folder, const char* name);

// Memory that crosses the job's threads: zero-filled, released by the side that ends its life.
void* AllocateBlock(std::size_t size);
// Releases a block from AllocateBlock (null is ignored); always true.
bool ReleaseBlock(void* block);
// Unloads a module; a null module is ignored.
void ReleaseModule(plat::Module module);

}  // namespace kvt
