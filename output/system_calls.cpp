// The default system-call table of the channel: zero-filled allocation from the C library,
// the named mutex and handles of the platform layer, the spooler's write call and the output
// target's writes and waits for room.
#include "system_calls.h"

#include <cstdlib>

#include "platform/output_target.h"
#include "platform/spooler.h"
#include "platform/sync.h"

namespace kvt::output {
namespace {

void* AllocateZeroed(std::size_t size) { return std::calloc(1, size); }
void Release(void* block) { std::free(block); }

constexpr SystemCalls kPlatformCalls{
    .allocateZeroed = AllocateZeroed,
    .release = Release,
    .openMutex = plat::OpenMutex,
    .wait = plat::Wait,
    .releaseMutex = plat::ReleaseMutex,
    .closeHandle = plat::CloseHandle,
    .writePrinter = plat::WritePrinter,
    .writeFile = plat::WriteOutputNow,
    .waitForRoom = plat::WaitForOutputRoom,
    .stallLimitMs = plat::OutputStallLimitMs,
};

}  // namespace

const SystemCalls& PlatformSystemCalls() { return kPlatformCalls; }

constinit SystemCalls gSystem = kPlatformCalls;

}  // namespace kvt::output
