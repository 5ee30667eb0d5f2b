// Whether a job's front end still holds its piece channel (see front_end_watch.h).
#include "replay/front_end_watch.h"

#include "platform/error.h"
#include "platform/mapping.h"
#include "common/object_names.h"

namespace kvt::replay {

bool FrontEndHoldsChannel(const std::string& jobId) {
  const plat::Handle channel =
      plat::OpenFileMapping(plat::kMapRead, (kPieceChannelBase + jobId).c_str());
  if (channel != plat::kNoHandle) {
    plat::CloseHandle(channel);
    return true;
  }
  return plat::LastError() != plat::Error::NotFound;
}

}  // namespace kvt::replay
