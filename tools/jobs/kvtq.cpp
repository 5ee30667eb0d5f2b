// kvtq: lists the jobs of the running replay server, from its job status table.
#include <cstdio>
#include <string_view>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "common/job_status.h"
#include "platform/console.h"
#include "platform/thread.h"
#include "tools/jobs/job_listing.h"

namespace {

constexpr int kExitListed = 0;
constexpr int kExitNotFound = 1;
// The sleep between two redraws, so a pass takes one second plus the time to read and print the
// table.
constexpr std::uint32_t kWatchPeriodMs = 1000;

constexpr const char* kUsage =
    "usage: kvtq [--json | --watch] [ID]\n"
    "       kvtq -h | --help | --version\n"
    "\n"
    "Lists every job the running replay server has taken, in the order it took them: those\n"
    "waiting for one of its six worker slots (\"waiting (N)\", N their place in the queue) and\n"
    "those it works on (opening, receiving, printing, ending), with user, start time, pages\n"
    "indexed and printed, copies done of copies asked, document and destination (printer or\n"
    "file; known once the job opens).\n"
    "With ID, only that job (case does not matter). Without a server: \"no jobs\".\n"
    "\n"
    "  --json    one JSON object a line, with the keys id, state, user, document,\n"
    "            destination, started (UTC, ISO 8601), pages_indexed, pages_printed,\n"
    "            copies_done, copies and queue_place (0 when not waiting); nothing\n"
    "            when there are no jobs\n"
    "  --watch   shows the list anew every second, in place, until Ctrl-C (on a terminal)\n"
    "\n"
    "Exit status: 0 when listed; 1 when the job ID is not running; 2 on a usage error.\n";

int UsageError(std::string_view message) { return kvt::cli::UsageError("kvtq", message); }

// The jobs to show: all, or the one named; false when the one named is not there.
bool Select(const std::string& id, std::vector<kvt::JobStatus>* jobs) {
  // An empty id selects every job and never fails, so the one-shot listing with no ID always exits
  // 0.
  if (id.empty()) return true;
  const kvt::JobStatus* job = kvt::tools::FindJob(*jobs, id);
  if (job == nullptr) {
    // The list is cleared so that a caller that still prints `jobs` shows no job.
    jobs->clear();
    return false;
  }
  *jobs = {*job};
  return true;
}

// Each pass reads the table again, so jobs that start or end show up on the next redraw. Ctrl-C is
// checked only at the top of the loop, after the sleep. Watch always returns kExitListed, even
// when the named job never appears.
int Watch(const std::string& id) {
  // Set up before the first pass so that Ctrl-C becomes visible through InterruptRequested instead
  // of ending the program midway through a redraw.
  plat::CatchInterrupt();
  while (!plat::InterruptRequested()) {
    std::vector<kvt::JobStatus> jobs = kvt::ReadRunningServerJobs();
    const bool found = Select(id, &jobs);
    // Home and clear, then the list: one write, so that the screen does not flicker.
    std::string screen = "\x1b[H\x1b[2J";
    // Unlike the one-shot listing, a missing job does not end watching. The message is drawn in
    // place of the table and polling goes on, so a job that starts later is shown.
    screen += found ? kvt::tools::JobTable(jobs) : "no job " + id + " running\n";
    std::fputs(screen.c_str(), stdout);
    std::fflush(stdout);
    plat::SleepMs(kWatchPeriodMs);
  }
  return kExitListed;
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  bool watch = false;
  const std::vector<kvt::cli::OptionSpec> specs = {
      {"json", 0, false, [&](std::string_view) { return json = true; }},
      {"watch", 0, false, [&](std::string_view) { return watch = true; }},
  };
  std::vector<std::string> operands;
  if (const auto done = kvt::cli::StartProgram("kvtq", kUsage, KVT_VERSION,
                                               {argv + 1, argv + argc}, specs, &operands)) {
    return *done;
  }
  // Checked in this order: too many operands, then the --json/--watch clash, then the terminal
  // test, so the first fault found is the one reported.
  if (operands.size() > 1) return UsageError("one job id at most");
  const std::string id = operands.empty() ? std::string() : operands[0];
  if (json && watch) return UsageError("--json and --watch do not go together");
  if (watch) {
    // Watch mode homes the cursor and clears the screen with escape sequences, which would only
    // pollute a file or a pipe.
    if (!plat::OutputIsTerminal()) return UsageError("--watch needs a terminal");
    return Watch(id);
  }

  std::vector<kvt::JobStatus> jobs = kvt::ReadRunningServerJobs();
  // With no server the read gives an empty list. The table then reads "no jobs", and --json prints
  // nothing, since the loop below writes one line per job.
  if (!Select(id, &jobs)) {
    std::fprintf(stderr, "kvtq: no job '%s' is running (kvtq lists the jobs)\n", id.c_str());
    return kExitNotFound;
  }
  if (json) {
    for (const kvt::JobStatus& job : jobs) std::printf("%s\n", kvt::tools::JobJson(job).c_str());
  } else {
    std::fputs(kvt::tools::JobTable(jobs).c_str(), stdout);
  }
  return kExitListed;
}
