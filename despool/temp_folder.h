// The folder in which a job can make temporary files, proven at the start of every document:
// the platform's temp folder when a file can be made there, else the system folder. A machine
// with neither cannot print, and says so in the despooler's one message box.
#pragma once

#include "despool/job.h"

namespace kvt {

// Puts the temp path into `field` (260 bytes) without its trailing separator, except where the
// separator is all there is (the host's root, "/"), which stays. A path that does not fit leaves
// the field empty.
void ReadTempPath(char (&field)[plat::kMaxPath]);

// Puts a usable temp folder into the job's spoolFolder: the temp path when a unique file can be
// made (and is removed again) there, else the system folder, untried. When there is none,
// shows the message box "Fatal Error" (caption "ORVEL"), waits for it to be closed and returns
// false. Never throws.
bool FindTempFolder(DespoolJob& job);

}  // namespace kvt
