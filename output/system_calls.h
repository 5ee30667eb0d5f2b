// The platform calls the channel makes, gathered in one replaceable table so that tests can
// inject short writes, failing writes, allocation failures and a missing spool mutex.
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
  // The two output calls: each reports success and the count it accepted.
  bool (*writePrinter)(plat::Handle printer, const void* bytes, std::uint32_t count,
                       std::uint32_t* accepted);
  bool (*writeFile)(plat::Handle file, const void* bytes, std::uint32_t count,
                    std::uint32_t* accepted);
};

// The table in use; the platform's calls unless a test replaced some of them.
extern SystemCalls gSystem;

// The platform's calls, for restoring the table.
const SystemCalls& PlatformSystemCalls();

}  // namespace kvt::output
