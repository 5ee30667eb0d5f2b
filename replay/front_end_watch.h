// Whether the front end of a job is still there. A front end that dies in mid-job leaves its
// job to the worker alone; the worker then lets the job go as after an abort instead of holding
// its worker slot for good.
//
// The front end creates the job's piece channel and finished-opening event and holds them while
// it lives: the channel to list pieces, the event to pace on them. The worker holds its own
// handles on both until its release, so a front end that closes the channel and creates it
// again by name gets the same block. The front end has gone when nobody but the worker holds
// either of them any more; the platform knows an object's holders.
#pragma once

#include "platform/handle.h"

namespace kvt::replay {

// False only when nobody but these handles holds the channel or the finished-opening event; a
// failure to tell counts as held, so that a job is never let go on a doubt.
bool FrontEndIsThere(plat::Handle channelMapping, plat::Handle finishedOpeningEvent);

}  // namespace kvt::replay
