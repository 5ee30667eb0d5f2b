// A stand-in for the platform calls of the output channel: it records every write call with
// its bytes and whether the spool mutex was held, and every wait in order, and lets a test
// script short writes, failing writes, failing allocations, a missing mutex, waits that do not
// obtain it and a file without room.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kvt/output_channel.h"
#include "output/system_calls.h"

namespace kvt::output::testing {

enum class Output { Printer, File };

struct WriteCall {
  Output output;
  std::uint32_t handle;
  std::uint32_t offered;
  std::string accepted;  // the bytes the call took
  bool mutexHeld;
};

// Decides what one write call does: return false to fail it; set *accepted to the count taken.
using WritePolicy = std::function<bool(std::uint32_t callIndex, std::uint32_t offered,
                                       std::uint32_t* accepted)>;

class FakeSystem {
 public:
  static constexpr plat::Handle kMutexHandle = 0x5150;
  static constexpr std::uint32_t kStallLimitMs = 7000;

  // Installs itself into the channel's system-call table; the destructor restores it.
  FakeSystem();
  ~FakeSystem();
  FakeSystem(const FakeSystem&) = delete;
  FakeSystem& operator=(const FakeSystem&) = delete;

  // Script
  WritePolicy policy;                   // default: take everything
  int failAllocationAt = -1;            // 0-based index of the allocation that fails
  bool mutexExists = true;
  plat::WaitResult waitResult = plat::WaitResult::Signalled;
  bool roomComes = true;  // what a wait for a file's room answers

  // Record
  std::vector<WriteCall> calls;
  int liveAllocations = 0;
  int allocations = 0;
  int openMutexHandles = 0;
  int waits = 0;
  // One letter a call, in order: R wait for room, W wait for the mutex, C write call, U release.
  std::string trail;
  std::vector<std::uint32_t> timeouts;  // of the waits for room and for the mutex, in order
  int releases = 0;  // every call, also by a thread that does not hold it
  bool mutexHeld = false;

  // Every byte that reached the output, in order, from both write calls.
  std::string Received() const;
  // The byte counts of the write calls, in order.
  std::vector<std::uint32_t> AcceptedCounts() const;
};

// Policies
WritePolicy TakeAtMost(std::uint32_t perCall);
WritePolicy FailCall(std::uint32_t failingCall);

inline constexpr std::uint32_t kTargetHandle = 0x40;

// Starts a channel through KVOUTStartPrinter on kTargetHandle; null when the start failed.
OutputChannel* StartChannel(std::uint32_t requestFlags = OUTPUT_REQUEST_SPOOLER);

// The bytes waiting in a channel's buffer.
std::string Buffered(const OutputChannel* channel);

}  // namespace kvt::output::testing
