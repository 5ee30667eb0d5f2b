// Opening a job: the settings piece gives the driver's INI path and the no-output mode, the
// INI file names the despooler library, the job record names the output target, and the
// despooler starts the job.
#pragma once

#include <string>

#include "replay/replay_job.h"

namespace kvt::replay {

// Opens `job` with the settings piece at `settingsPath`. Fills the job's despooler library and
// entries, output handle and kind, despool job and the flags kJobNoOutput and kJobSetBanner;
// `*iniPath` gets the INI path as soon as it has been read. On failure it has raised its own
// notice (503 or 507) and paused where that is due, and what it had stored stays in `job` for
// the worker's release. The job record file no longer exists once it returns.
bool OpenJob(ReplayJob& job, const std::string& settingsPath, std::string* iniPath);

// Fills the job's document name and destination from its job record, which stays as it is;
// false (nothing changed) when the record cannot be read. For a job that waits for a slot.
bool ReadJobTexts(ReplayJob& job);

// The INI path of a settings piece, read without opening anything else; empty when the piece
// cannot be read. Used to address a notice for a job that has not been opened yet.
std::string IniPathOfSettingsPiece(const std::string& settingsPath);

}  // namespace kvt::replay
