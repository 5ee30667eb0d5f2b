// kvtsubmit's exit codes, the same for every front-end program that runs a job.
#pragma once

namespace kvt::frontend {

inline constexpr int kExitPrinted = 0;      // every page reached its output
inline constexpr int kExitFailed = 1;       // the job failed; the reason is on standard error
inline constexpr int kExitUsage = 2;        // a wrong option or argument
inline constexpr int kExitCancelled = 3;    // cancelled (kvtcancel, or the spooler cancelled it)
// Ended by a signal: the job was aborted and cleaned up first, then 128 + the signal's number.
inline constexpr int kExitHangUp = 129;      // SIGHUP
inline constexpr int kExitInterrupted = 130;  // Ctrl-C (SIGINT)
inline constexpr int kExitTerminated = 143;   // SIGTERM

}  // namespace kvt::frontend
