// Whether the front end of a job still holds the job's piece channel. A front end that dies in
// mid-job leaves its channel to the worker alone; the worker then lets the job go as after an
// abort instead of holding its worker slot for good.
//
// The worker keeps only its view of the channel, not a handle: a view keeps the bytes but not
// the name, so the name lives exactly as long as some handle to it is open, and an open by name
// tells whether anyone (the front end, in this process or another) still holds it.
#pragma once

#include <string>

namespace kvt::replay {

// False only when the channel's name no longer exists; any other failure to tell counts as
// held, so that a job is never let go on a doubt.
bool FrontEndHoldsChannel(const std::string& jobId);

}  // namespace kvt::replay
