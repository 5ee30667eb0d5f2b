// Capture mode and keep-files mode. A technician sets the switch "KVCLUE" under the registry key
// "SOFTWARE\ORVEL\PRINTER\KVCLUE": 1 captures the next job (the switch goes back to 0 at once),
// 2 keeps every piece and temporary file of each job while it stays 2. A captured job is not
// printed: every piece is appended to the capture file named by "KVCLUEFILE" and deleted.
//
// The capture file holds, in call order and without length fields: for a settings piece a
// 4-byte type entry (the type's low byte, three zero bytes) and the piece from byte 16; for a
// page piece its bytes from 372; for a raw write the bytes given. Beside it the capture index
// (common/capture_index.h) lists each entry's kind and length, so that the job can be replayed.
#pragma once

#include <cstdint>
#include <span>

#include "despool/job.h"

namespace kvt {

// Reads the switch into the job's flags (KeepFiles or Capture) and, for a captured job, creates
// the capture file and its index. A missing key or value, or one of another type, leaves the
// job normal; a captured job without "KVCLUEFILE" captures with every write failing. False
// only when a capture file was named and it or its index could not be created (both are made
// 0600), something other than a previous capture has either name (a previous capture is one
// whose index says so), or the name is not a usable text of at most 259 characters; both files
// are closed then.
bool ReadCaptureSwitch(DespoolJob& job);

// Appends a settings piece's entry: the type entry, then `payload` (the piece from byte 16).
// False when a write fails; the caller raises the notice.
bool CaptureSettings(DespoolJob& job, std::uint8_t type, std::span<const unsigned char> payload);

// Appends a page piece's data (from byte 372) after stamping the piece's signature, and deletes
// the piece. False, with error notice 504 and the piece left in place, when it cannot be opened
// or mapped, is 372 bytes or shorter (or 4 GiB or longer), or the capture write fails.
bool CapturePage(DespoolJob& job, const char* path);

// Appends the bytes of a raw write; *taken (may be null) gets the count written. False, with
// error notice 504, when the write fails.
bool CaptureWrite(DespoolJob& job, const void* data, std::uint32_t count, std::uint32_t* taken);

// Closes the capture file and its index, if open.
void CloseCaptureFiles(DespoolJob& job);

}  // namespace kvt
