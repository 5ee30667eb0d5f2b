// kvtcancel: cancels jobs of the running replay server by their ids.
#include <cstdio>
#include <string_view>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "common/job_status.h"
#include "tools/jobs/cancel_request.h"

namespace {

// The exit statuses this program sets itself; the usage text gives 2 for a usage error, and that
// status comes from the kvt::cli calls that return early.
constexpr int kExitCancelled = 0;
constexpr int kExitNotFound = 1;

constexpr const char* kUsage =
    "usage: kvtcancel ID...\n"
    "       kvtcancel -h | --help | --version\n"
    "\n"
    "Cancels the jobs with these ids (as kvtsubmit announced them and kvtq lists them; case\n"
    "does not matter) on the running replay server. Each job stops at its next page\n"
    "boundary: the despooler is told, the spooler document is discarded (nothing of it is\n"
    "printed), every piece of the job is deleted, and the job's kvtsubmit ends with exit\n"
    "status 3. Only jobs of your own user can be cancelled.\n"
    "\n"
    "Exit status: 0 when every job was asked to stop; 1 when some were not found (one line\n"
    "on the error output names each); 2 on a usage error.\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> ids;
  // No options are passed, so every operand lands in `ids`. When StartProgram yields a value, the
  // run is already settled (help, version or a bad command line), and that value is the exit
  // status.
  if (const auto done = kvt::cli::StartProgram("kvtcancel", kUsage, KVT_VERSION,
                                               {argv + 1, argv + argc}, {}, &ids)) {
    return *done;
  }
  if (ids.empty()) {
    return kvt::cli::UsageError("kvtcancel", "no job id given (kvtq lists the jobs)");
  }

  // The status table is read once, and each id is matched against this snapshot, so a job that
  // starts after this read counts as not found.
  const std::vector<kvt::JobStatus> jobs = kvt::ReadRunningServerJobs();
  int status = kExitCancelled;
  bool requested = false;
  // A missing id does not stop the loop. One run reports every unknown id and still requests the
  // rest, and once `status` becomes 1 it stays 1.
  for (const std::string& id : ids) {
    if (kvt::tools::RequestCancel(jobs, id) == kvt::tools::CancelAnswer::Requested) {
      requested = true;
      continue;
    }
    std::fprintf(stderr, "kvtcancel: no job '%s' of yours is running (kvtq lists the jobs)\n",
                 id.c_str());
    status = kExitNotFound;
  }
  // The server is woken only if some request was made. If it has ended, the exit is 1 even when
  // every id was found; with ids A found and B missing and a successful wake, the exit is still 1.
  if (requested && !kvt::WakeCancelListener()) {
    std::fprintf(stderr, "kvtcancel: the replay server ended before it took the request\n");
    return kExitNotFound;
  }
  return status;
}
