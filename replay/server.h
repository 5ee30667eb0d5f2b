// The replay server: a single instance per object namespace that takes the ids front ends
// announce in the announcement area, starts one worker per job (at most six replay at once),
// and shuts down by itself once no job has been announced for 1200 ms and no worker is left.
#pragma once

namespace kvt::replay {

// Runs the server's whole life: start-up, the intake loop, the shutdown. Returns 1 after an
// idle shutdown, 0 after a failure or when another server already runs; *otherServerRuns (may
// be null) tells which of the two.
int RunReplayServer(bool* otherServerRuns = nullptr);

// Runs `action(argument)` (null: nothing) on the server's thread at the first step of every
// idle shutdown that follows: the server has decided to end, and its announcement area is still
// there for a client to announce into. A seam for tests of jobs announced just then.
void SetIdleShutdownHookForTesting(void (*action)(void*), void* argument);

}  // namespace kvt::replay
