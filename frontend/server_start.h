// The client's own start of the replay server. A legacy front end records its job with the
// bridge, which starts a missing server and sleeps 400 ms before each look for it; this client
// starts the server itself and looks for it every millisecond, so that a job submitted when no
// server runs waits only as long as the server takes to come up.
#pragma once

#include <functional>
#include <string>

namespace kvt::frontend {

// True when a replay server takes announcements: its protect mutex, announcement area and start
// event exist (it makes them in this order and closes the area first when it ends).
bool ServerServes();

// Returns once a replay server takes announcements, starting one when none runs. A server that
// is still starting is waited for; one that ends before it serves (it was winding down, or it
// lost the start to another) is replaced. False, with `reason` set, when the server cannot be
// started or does not serve within the bridge's wait limit, or (with *interruptedWait set)
// at once when `interrupted` (may be empty) answers true, as after a Ctrl-C.
bool StartServerAndWaitUntilItServes(std::string* reason,
                                     const std::function<bool()>& interrupted = {},
                                     bool* interruptedWait = nullptr);

// The server program that StartServerAndWaitUntilItServes starts from here on: `path` names it
// outright; empty (the default) means kvcreplay.exe on PATH, as the bridge starts it.
void UseServerProgram(std::string path);
// kvcreplay.exe beside the running program, when it is there (installed programs find each
// other before anything on PATH); empty otherwise.
std::string ServerProgramBesideThisOne();

}  // namespace kvt::frontend
