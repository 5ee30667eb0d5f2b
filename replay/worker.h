// The job replay worker: one thread per announced job. It opens the job's objects, waits for a
// worker slot, takes the pieces the front end lists in the job's piece channel and drives the
// despooler with them, ends the document, and finally lets the job go.
#pragma once

#include <cstdint>

namespace kvt::replay {

// The thread routine; `replayJob` is the job's ReplayJob (replay_job.h). Always returns 0.
std::uint32_t RunReplayWorker(void* replayJob);

}  // namespace kvt::replay
