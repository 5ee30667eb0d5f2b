// kvtcancel: cancels jobs of the running replay server by their ids.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/job_status.h"
#include "tools/jobs/cancel_request.h"

namespace {

constexpr int kExitCancelled = 0;
constexpr int kExitNotFound = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "usage: kvtcancel ID...\n"
    "       kvtcancel --help | --version\n"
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
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("kvtcancel %s\n", KVT_VERSION);
    return 0;
  }
  std::vector<std::string> ids;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-' && std::strcmp(argv[i], "--") != 0) {
      std::fprintf(stderr, "kvtcancel: unknown option '%s'; try 'kvtcancel --help'\n", argv[i]);
      return kExitUsage;
    }
    if (std::strcmp(argv[i], "--") != 0) ids.emplace_back(argv[i]);
  }
  if (ids.empty()) {
    std::fprintf(stderr, "kvtcancel: no job id given (kvtq lists the jobs); try 'kvtcancel --help'\n");
    return kExitUsage;
  }

  const std::vector<kvt::JobStatus> jobs = kvt::ReadRunningServerJobs();
  int status = kExitCancelled;
  bool asked = false;
  for (const std::string& id : ids) {
    if (kvt::tools::RequestCancel(jobs, id) == kvt::tools::CancelAnswer::Requested) {
      asked = true;
      continue;
    }
    std::fprintf(stderr, "kvtcancel: no job '%s' of yours is running (kvtq lists the jobs)\n",
                 id.c_str());
    status = kExitNotFound;
  }
  if (asked && !kvt::tools::WakeCancelListener()) {
    std::fprintf(stderr, "kvtcancel: the replay server ended before it took the request\n");
    return kExitNotFound;
  }
  return status;
}
