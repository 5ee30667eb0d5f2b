// kvtreplay: the replay server program. The bridge starts it without arguments (under the
// name "kvcreplay.exe", which the installed program also answers to) when a front end records
// a job and no server runs; it ends by itself once it has been idle for a moment. Started so,
// it has no terminal and its standard streams lead nowhere: what it has to say goes to the
// system log under the tag "kvtreplay", and a job's failures to the driver's message program.
// Run by hand, it also says on standard error why it ends without serving.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/console.h"
#include "platform/log.h"
#include "platform/module.h"
#include "platform/sync.h"
#include "replay/server.h"

namespace {

constexpr int kExitIdle = 0;       // the server ended after an idle shutdown
constexpr int kExitNotServed = 1;  // another server runs, or the server could not start or failed
constexpr int kExitUsage = 2;

void PrintHelp() {
  std::printf(
      "Usage: kvtreplay [--help | --version]\n"
      "\n"
      "The print-job replay server. Started without arguments (by the driver bridge, as\n"
      "\"kvcreplay.exe\" on the search path), it takes the jobs that front ends announce,\n"
      "replays each through the despooler named by the driver's INI file, at most six at a\n"
      "time, and ends once no job has been announced for 1200 ms and none is left.\n"
      "Only one server runs per object namespace; a second one ends at once.\n"
      "\n"
      "Exit status: %d after an idle shutdown; %d when another server runs or the server\n"
      "failed; %d for a wrong command line.\n",
      kExitIdle, kExitNotServed, kExitUsage);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    PrintHelp();
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("kvtreplay %s\n", KVT_VERSION);
    return 0;
  }
  if (argc != 1) {
    std::fprintf(stderr, "kvtreplay: takes no arguments; try 'kvtreplay --help'\n");
    return kExitUsage;
  }
  plat::SetSystemLogName("kvtreplay");
  // Every job loads the same despooler and driver modules: keep them between jobs.
  plat::KeepModulesLoaded();
  bool otherServerRuns = false;
  if (kvt::replay::RunReplayServer(&otherServerRuns) == 1) return kExitIdle;
  std::string why;
  if (otherServerRuns) {
    why = "another server already serves this object folder; it takes the jobs, nothing to do";
  } else {
    why = plat::ObjectNamespaceProblem();
    if (why.empty()) why = "the server could not start or failed; see the system log";
  }
  plat::SystemLog(plat::LogLevel::Info, "ended without serving: " + why);
  if (plat::ErrorOutputIsRead()) std::fprintf(stderr, "kvtreplay: %s\n", why.c_str());
  return kExitNotServed;
}
