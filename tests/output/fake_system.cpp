// The recording stand-in for the channel's platform calls.
#include "fake_system.h"

#include <algorithm>
#include <cstdlib>

namespace kvt::output::testing {
namespace {

// The FakeSystem now installed; the plain functions below reach its script and record through this
// pointer, so only one fake is in use at a time.
FakeSystem* active = nullptr;

void* AllocateZeroed(std::size_t size) {
  // Every attempt counts, the failing one too; with the default -1 the count, which starts at 0,
  // never matches, so no allocation fails.
  if (active->allocations++ == active->failAllocationAt) return nullptr;
  ++active->liveAllocations;
  return std::calloc(1, size);
}

void Release(void* block) {
  // A null block is ignored, so it does not lower the count of live allocations.
  if (block == nullptr) return;
  --active->liveAllocations;
  std::free(block);
}

plat::Handle OpenMutex(const char* name) {
  // Only the spool mutex name gives a handle, and only while the script says the mutex exists.
  if (!active->mutexExists || std::string(name) != OUTPUT_SPOOL_MUTEX_NAME) return plat::kNoHandle;
  ++active->openMutexHandles;
  return FakeSystem::kMutexHandle;
}

plat::WaitResult Wait(plat::Handle handle, std::uint32_t timeoutMs) {
  ++active->waits;
  active->trail += 'W';
  active->timeouts.push_back(timeoutMs);
  // A wait on any other handle fails without touching the held state.
  if (handle != FakeSystem::kMutexHandle) return plat::WaitResult::Failed;
  // Only these two results obtain the mutex, so the other results leave mutexHeld false.
  if (active->waitResult == plat::WaitResult::Signalled ||
      active->waitResult == plat::WaitResult::Abandoned) {
    active->mutexHeld = true;
  }
  return active->waitResult;
}

bool ReleaseMutex(plat::Handle handle) {
  // Each call is counted and recorded, even by a caller that does not hold the mutex.
  ++active->releases;
  active->trail += 'U';
  // Fails on a foreign handle or a mutex not held, leaving the state unchanged.
  if (handle != FakeSystem::kMutexHandle || !active->mutexHeld) return false;
  active->mutexHeld = false;
  return true;
}

bool CloseHandle(plat::Handle handle) {
  if (handle != FakeSystem::kMutexHandle) return false;
  --active->openMutexHandles;
  return true;
}

bool Write(Output output, plat::Handle handle, const void* bytes, std::uint32_t count,
           std::uint32_t* accepted) {
  // The index is the call's position in calls, which tests clear between cases, so policies see
  // indices starting at 0.
  const auto index = static_cast<std::uint32_t>(active->calls.size());
  active->trail += 'C';
  *accepted = count;
  // The default is to accept every byte; a policy may lower *accepted or fail the call.
  const bool ok = active->policy ? active->policy(index, count, accepted) : true;
  // A failed call takes nothing, whatever the policy set.
  if (!ok) *accepted = 0;
  // Records the bytes taken and whether the mutex was held at the moment of the call.
  active->calls.push_back({output, handle, count,
                           std::string(static_cast<const char*>(bytes), *accepted),
                           active->mutexHeld});
  return ok;
}

bool WritePrinter(plat::Handle printer, const void* bytes, std::uint32_t count,
                  std::uint32_t* accepted) {
  return Write(Output::Printer, printer, bytes, count, accepted);
}

bool WriteFile(plat::Handle file, const void* bytes, std::uint32_t count,
               std::uint32_t* accepted) {
  return Write(Output::File, file, bytes, count, accepted);
}

bool WaitForRoom(plat::Handle, std::uint32_t timeoutMs) {
  active->trail += 'R';
  active->timeouts.push_back(timeoutMs);
  return active->roomComes;
}

std::uint32_t StallLimitMs() { return FakeSystem::kStallLimitMs; }

}  // namespace

// The initializer follows SystemCalls' member order, so each fake lands in its slot.
FakeSystem::FakeSystem() {
  active = this;
  gSystem = SystemCalls{AllocateZeroed, Release,     OpenMutex,    Wait,        ReleaseMutex,
                        CloseHandle,    WritePrinter, WriteFile,   WaitForRoom, StallLimitMs};
}

FakeSystem::~FakeSystem() {
  // Puts the platform's calls back so that later code does not call into a destroyed fake.
  gSystem = PlatformSystemCalls();
  active = nullptr;
}

std::string FakeSystem::Received() const {
  std::string all;
  for (const WriteCall& call : calls) all += call.accepted;
  return all;
}

std::vector<std::uint32_t> FakeSystem::AcceptedCounts() const {
  std::vector<std::uint32_t> counts;
  for (const WriteCall& call : calls) {
    counts.push_back(static_cast<std::uint32_t>(call.accepted.size()));
  }
  return counts;
}

WritePolicy TakeAtMost(std::uint32_t perCall) {
  return [perCall](std::uint32_t, std::uint32_t offered, std::uint32_t* accepted) {
    *accepted = std::min(offered, perCall);
    return true;
  };
}

WritePolicy FailCall(std::uint32_t failingCall) {
  return [failingCall](std::uint32_t index, std::uint32_t, std::uint32_t*) {
    // Only the call with that index fails; calls before and after it succeed in full.
    return index != failingCall;
  };
}

OutputChannel* StartChannel(std::uint32_t requestFlags) {
  OutputRequest request{};
  request.requestFlags = requestFlags;
  request.targetHandle = kTargetHandle;
  OutputChannel* channel = nullptr;
  // Null on any other result, for callers that check the start with a null test.
  return KVOUTStartPrinter(&request, &channel) == OUTPUT_START_OK ? channel : nullptr;
}

std::string Buffered(const OutputChannel* channel) {
  // Reads fill bytes from the start of the buffer, so fill must not exceed the buffer's size.
  return std::string(reinterpret_cast<const char*>(channel->buffer), channel->fill);
}

}  // namespace kvt::output::testing
