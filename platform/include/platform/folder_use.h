// Whether a folder is in use by live jobs, told by a lock on the folder itself: each process
// that keeps a job's files in a folder holds the folder in use, and a sweep of leftovers first
// takes the folder alone. The lock belongs to the folder (its device and inode), not to a name,
// so every path that leads to the folder (through a symbolic link or a bind mount, from a
// process of another object namespace) meets the same lock, and the kernel drops the hold of a
// process that dies.
#pragma once

#include "platform/handle.h"

namespace plat {

// Holds `folder` in use, beside every other user of it, until the handle is closed with
// CloseHandle. Waits while a sweep has the folder alone (it removes a few files and lets go),
// at most two seconds (then TimedOut). kInvalidHandle, with LastError() set, when the folder
// cannot be opened or locked (a file system without locks, say); then no sweep can take it
// alone either.
Handle UseFolder(const char* folder);

// Takes `folder` alone when nobody holds it in use; never waits: kInvalidHandle with
// SharingViolation when someone does. While the handle is open, UseFolder waits.
Handle TakeFolderAlone(const char* folder);

// Turns a folder taken alone into one held in use beside others. Not atomic: another sweep may
// take the folder alone in between (it finds nothing of the caller's yet), and this then waits
// for it, as UseFolder does.
bool ShareFolder(Handle folder);

}  // namespace plat
