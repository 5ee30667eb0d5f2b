// The platform calls the channel makes, gathered in one replaceable table so that tests can
// inject short writes, failing writes, allocation failures, a missing spool mutex and outputs
// without room.
// Internal to the channel library; nothing here is visible outside kvtout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/handle.h"

namespace kvt::output {

struct SystemCalls {
  void* (*allocateZeroed)(std::size_t size);
  void (*release)(void* block);
  plat::Handle (*openMutex)(const char* name);
  plat::WaitResult (*wait)(plat::Handle handle, std::uint32_t timeoutMs);
  bool (*releaseMutex)(plat::Handle mutex);
  bool (*closeHandle)(plat::Handle handle);
  // The two output calls: each reports success and the count it accepted. The file call never
  // waits for room: a pipe or device that is full takes nothing (see waitForRoom).
  bool (*writePrinter)(plat::Handle printer, const void* bytes, std::uint32_t count,
                       std::uint32_t* accepted);
  bool (*writeFile)(plat::Handle file, const void* bytes, std::uint32_t count,
                    std::uint32_t* accepted);
  // Waits until the file takes bytes at once, at most `timeoutMs`; false (TimedOut) when not.
  bool (*waitForRoom)(plat::Handle file, std::uint32_t timeoutMs);
  // The stall limit: the longest wait for room, and for the spool mutex.
  std::uint32_t (*stallLimitMs)();
};

// The table in use; the platform's calls unless a test replaced some of them.
extern SystemCalls gSystem;

// The platform's calls, for restoring the table.
const SystemCalls& PlatformSystemCalls();

}  // namespace kvt::output
