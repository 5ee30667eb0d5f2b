// Mappings of files into memory, read-only or read-write.
//
// No byte past a file's end is ever read through a mapping: a read-only mapping larger than
// its file is refused, a read-write mapping extends the file to its size first, and a view is
// refused when it would reach past the mapping. A call that cannot get the memory it needs
// fails with Error::NoMemory, having released what it took; none lets an exception out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/handle.h"

namespace plat {

// Page protection of a mapping.
inline constexpr std::uint32_t kPageReadOnly = 0x02;
inline constexpr std::uint32_t kPageReadWrite = 0x04;

// Access of a view.
inline constexpr std::uint32_t kMapWrite = 0x2;
inline constexpr std::uint32_t kMapRead = 0x4;
inline constexpr std::uint32_t kMapAllAccess = 0xF001F;

// Creates a mapping of an open file. `maxSize` 0 maps the whole file (an empty file cannot be
// mapped). Returns a handle, or kNoHandle with LastError() set.
//
// With `file` kInvalidHandle it creates named shared memory of `maxSize` bytes, zero-filled,
// shared between processes by `name` (see sync.h for the rules of named objects): when the name
// exists, the existing memory is returned with its own size, and *existed (may be null) is set.
Handle CreateFileMapping(Handle file, std::uint32_t protect, std::uint64_t maxSize,
                         const char* name, bool* existed = nullptr);
// Opens existing named shared memory; kNoHandle (NotFound) when the name does not exist.
Handle OpenFileMapping(std::uint32_t access, const char* name);

// Maps `bytes` bytes (0: up to the mapping's end) from `offset`, which need not be aligned.
// Returns the address of the byte at `offset`, or null.
void* MapViewOfFile(Handle mapping, std::uint32_t access, std::uint64_t offset,
                    std::size_t bytes);
// Unmaps the view that MapViewOfFile returned at exactly this address.
bool UnmapViewOfFile(const void* address);

}  // namespace plat
