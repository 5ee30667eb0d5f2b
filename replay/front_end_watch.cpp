// Whether a job's front end is still there (see front_end_watch.h).
#include "replay/front_end_watch.h"

namespace kvt::replay {
namespace {

bool HeldByAnyoneElse(plat::Handle object) {
  bool elsewhere = true;
  return !plat::IsHeldElsewhere(object, &elsewhere) || elsewhere;
}

}  // namespace

bool FrontEndIsThere(plat::Handle channelMapping, plat::Handle finishedOpeningEvent) {
  return HeldByAnyoneElse(channelMapping) || HeldByAnyoneElse(finishedOpeningEvent);
}

}  // namespace kvt::replay
