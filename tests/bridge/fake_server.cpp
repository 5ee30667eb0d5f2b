// A stand-in replay server for the bridge's tests: it creates the server's protect mutex, as a
// real server does once it accepts jobs, and holds it until the test sets
// "KVtestFakeServerQuit" (or a safety time-out passes).
#include "platform/handle.h"
#include "platform/sync.h"

int main() {
  plat::Handle quit = plat::CreateEvent("KVtestFakeServerQuit", true, false);
  plat::Handle protect = plat::CreateMutex("KVmtxSSSMemProtect", false);
  if (quit == plat::kNoHandle || protect == plat::kNoHandle) return 1;
  plat::Wait(quit, 60000);
  plat::CloseHandle(protect);
  plat::CloseHandle(quit);
  return 0;
}
