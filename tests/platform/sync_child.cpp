// The child process of the kernel-object tests. It runs one command on named objects, reports
// "ready" on its standard output once the command's objects are in place, and, for holding
// commands, keeps them until it is killed or its standard input ends. Exit code 0 means
// success, 10 + the layer's error code a failure.
//
//   --user UID GID GROUP      (first, optional) run as that user; GROUP "-": no extra group
//   hold EVENT MUTEX MAPPING  creates them (mutex owned, "child" in the mapping), holds them
//   own-mutex NAME            creates or opens the mutex, takes it and holds it
//   wait-event NAME           opens the event and waits for it without a time-out
//   set-event NAME            opens the event and sets it
//   create-event NAME         creates the event (automatic reset)
//   churn NAME COUNT          COUNT times: creates the event, opens it again, closes both
//   open-interruptibly NAME   catches Ctrl-C, reports "ready", then opens the event
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "child_user.h"
#include "platform/console.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/mapping.h"
#include "platform/sync.h"

namespace {

int Failure() { return 10 + static_cast<int>(plat::LastError()); }

void Ready() {
  std::puts("ready");
  std::fflush(stdout);
}

int HoldUntilEnd() {
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!kvt_test::DropPrivileges(argv, argc)) return 2;
  if (argc < 3) return 2;
  const std::string command = argv[1];
  const char* name = argv[2];

  if (command == "hold" && argc == 5) {
    const plat::Handle event = plat::CreateEvent(argv[2], true, false);
    const plat::Handle mutex = plat::CreateMutex(argv[3], true);
    const plat::Handle mapping =
        plat::CreateFileMapping(plat::kInvalidHandle, plat::kPageReadWrite, 4096, argv[4]);
    if (!event || !mutex || !mapping) return Failure();
    void* view = plat::MapViewOfFile(mapping, plat::kMapWrite, 0, 0);
    if (!view) return Failure();
    std::memcpy(view, "child", 6);
    Ready();
    return HoldUntilEnd();
  }
  if (command == "own-mutex") {
    const plat::Handle mutex = plat::CreateMutex(name, false);
    if (!mutex || plat::Wait(mutex, plat::kInfinite) != plat::WaitResult::Signalled)
      return Failure();
    Ready();
    return HoldUntilEnd();
  }
  if (command == "wait-event") {
    const plat::Handle event = plat::OpenEvent(name);
    if (!event) return Failure();
    Ready();
    return plat::Wait(event, plat::kInfinite) == plat::WaitResult::Signalled ? 0 : 1;
  }
  if (command == "set-event") {
    const plat::Handle event = plat::OpenEvent(name);
    return event && plat::SetEvent(event) ? 0 : Failure();
  }
  if (command == "create-event") {
    return plat::CreateEvent(name, false, false) ? 0 : Failure();
  }
  if (command == "open-interruptibly") {
    plat::CatchInterrupt();
    Ready();
    return plat::OpenEvent(name) ? 0 : Failure();
  }
  if (command == "churn" && argc == 4) {
    const int count = std::atoi(argv[3]);
    for (int i = 0; i < count; ++i) {
      const plat::Handle created = plat::CreateEvent(name, true, false);
      if (!created) return Failure();
      const plat::Handle opened = plat::OpenEvent(name);
      if (!opened) return Failure();
      plat::CloseHandle(opened);
      plat::CloseHandle(created);
    }
    return 0;
  }
  return 2;
}
