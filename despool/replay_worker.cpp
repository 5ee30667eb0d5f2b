// Placeholder: filled in by the work that owns this file.
#include "despool/replay_worker.h"

namespace kvt {
std::uint32_t IndexReplayWorker(void*) { return 1; }
}  // namespace kvt
