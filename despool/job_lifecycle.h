// Creating and destroying a despool job: the start of a document, the abort notice and the
// close with its clean-up walks over the page indexes.
#pragma once

#include <cstdint>

#include "despool/job.h"

namespace kvt {

// The mode word's top bit asks for the banner and job-information hand-off.
inline constexpr std::uint32_t kModeHandOffBit = 0x80000000u;

// Creates a job for the output handle, spooler job id and mode word, with its job and printer
// information, after proving a temp folder and running the daily erase. Null when it cannot:
// no memory, or no usable temp folder (after the fatal message box).
DespoolJob* StartDoc(plat::Handle outputHandle, std::uint32_t jobId, std::uint32_t modeWord);
// Tells the form module of a job with form output that the job is aborted; nothing else.
void AbortJob(DespoolJob& job);
// Stops and joins a running worker, unloads the modules, deletes what the indexes still list
// (unless KeepFiles), closes every file and frees the job. With a worker given up, only the
// files' names go: the job and everything the worker may use stay.
void CloseJob(DespoolJob* job);

// Waits for the index replay worker to end (asking it to stop first when `askToStop`). The
// wait has no fixed bound but never outlasts a stuck worker: the worker is given up once it has
// made no progress (no module call returned, no byte written) for twice the output stall limit
// while it had sheets to hand over, or half a second after the server cancelled the job. True when no
// worker runs any more; false when it was given up now or before: then the job's outcome names
// what stalled, notice 505 is raised once, the despooler stays loaded for good, nothing the
// worker may use is released, and its counters no longer reach the server's status table.
bool EndWorker(DespoolJob& job, bool askToStop);
// Whether a running worker has made no progress for twice the stall limit while it had work;
// when it has, gives it up as EndWorker does (true). Called on the caller's thread only.
bool GiveUpStalledWorker(DespoolJob& job);

// Remembers a piece that the job accepted without touching it (Stopped or InputClosed); the
// close deletes it.
void NoteUntouchedPiece(DespoolJob& job, const char* path);
// Deletes the page pieces an index lists and the settings pieces their headers name. False
// when the index could not be mapped or a record, join or header read failed.
bool CleanUpIndex(DespoolJob& job, plat::Handle index);

}  // namespace kvt
