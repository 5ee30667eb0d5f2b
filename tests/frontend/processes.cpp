// Child processes for the end-to-end tests (see processes.h).
#include "frontend/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

// The test's own environment, passed unchanged to every spawned child.
extern char** environ;

namespace kvt::test {
namespace {

// A normal exit gives its code; a signal gives 128 plus its number, so SIGKILL (9) gives 137;
// anything else gives -1.
int StatusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// A process descriptor becomes readable when the process ends.
bool WaitForEnd(int pid, int timeoutMs) {
  // A descriptor that polls readable once the process ends. ESRCH means no such process exists,
  // and that counts as ended.
  int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (descriptor < 0) return errno == ESRCH;  // gone already (not yet reaped is still found)
  pollfd ready{descriptor, POLLIN, 0};
  int got;
  // An interrupted poll restarts with the full time-out, so signals can stretch the total wait.
  do {
    got = ::poll(&ready, 1, timeoutMs);
  } while (got < 0 && errno == EINTR);
  ::close(descriptor);
  return got == 1;
}

struct ProcessStatus {
  std::string name;
  int parent = 0;
  Standing standing;
};

// "pid (comm) state ppid pgrp session ...": the name may hold spaces, so split at the last ')'.
std::optional<ProcessStatus> StatusOfProcess(const std::string& pid) {
  std::ifstream statFile("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(statFile, line)) return std::nullopt;
  const std::size_t open = line.find('(');
  const std::size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcessStatus status;
  status.name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  // The state field is read and dropped; ppid, pgrp and session follow it after the ')'.
  rest >> state >> status.parent >> status.standing.group >> status.standing.session;
  if (!rest) return std::nullopt;
  return status;
}

}  // namespace

// A pseudo-terminal: the master end for the test, the terminal end for the child.
void OpenTerminal(int ends[2]) {
  // O_NOCTTY keeps the terminal from becoming the test's controlling terminal. O_CLOEXEC keeps
  // both ends out of children, except through the explicit dup2.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0) throw std::runtime_error("cannot open the pseudo-terminal");
  ends[0] = master;
  ends[1] = terminal;
}

Child::Child(const std::string& program, const std::vector<std::string>& arguments,
             Options options) {
  // pipeEnds[1] becomes the child's error output, either the write end of a pipe or the terminal
  // end.
  int pipeEnds[2];
  if (options.errorToTerminal) {
    OpenTerminal(pipeEnds);
  } else if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(
      &actions, 0, options.inputFile.empty() ? "/dev/null" : options.inputFile.c_str(), O_RDONLY, 0);
  int outputEnds[2] = {-1, -1};
  if (options.outputToTerminal) {
    OpenTerminal(outputEnds);
    outputTerminal_ = outputEnds[0];
    // The dup2 onto descriptor 1 carries no close-on-exec flag, so the child keeps it while the
    // original terminal descriptor closes at exec.
    posix_spawn_file_actions_adddup2(&actions, outputEnds[1], 1);
  } else if (options.outputFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, options.outputFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
  // argv points into `all`, which has to outlive the posix_spawn call.
  std::vector<std::string> all = {program};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (options.ownProcessGroup) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Process group 0 makes the child the leader of a new group whose id is its own pid.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  int error = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);
  if (outputEnds[1] >= 0) ::close(outputEnds[1]);
  if (error != 0) {
    ::close(pipeEnds[0]);
    throw std::runtime_error("cannot start " + program);
  }
  ::fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK);
  errorPipe_ = pipeEnds[0];
}

Child::~Child() {
  // A child still without a status is killed and then reaped with the safety time-out.
  if (!status_) {
    Kill();
    Wait();
  }
  if (errorPipe_ >= 0) ::close(errorPipe_);
  if (outputTerminal_ >= 0) ::close(outputTerminal_);
}

std::optional<int> Child::Wait(int timeoutMs) {
  // The status is cached; later calls return it without draining the error output again.
  if (status_) return status_;
  status_ = WaitForExit(pid_, timeoutMs);
  if (status_ && errorPipe_ >= 0) {
    // The drain gets its own 60-second deadline, since a descendant that inherited the error
    // output can keep it open after the child has exited.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSafetyMs);
    for (;;) {
      char buffer[4096];
      const ssize_t got = ::read(errorPipe_, buffer, sizeof buffer);
      if (got > 0) {
        errorOutput_.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      // A pseudo-terminal whose other end has closed reports EIO instead of an end of file.
      if (got == 0 || errno == EIO) {
        errorOutputEnded_ = true;
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Any other error, or a passed deadline, stops the drain without marking the output as
      // ended.
      if ((errno != EAGAIN && errno != EINTR) || left.count() <= 0) break;
      pollfd ready{errorPipe_, POLLIN, 0};
      ::poll(&ready, 1, static_cast<int>(left.count()));
    }
  }
  return status_;
}

void Child::Kill() {
  // Once a status is recorded the pid may already have been reaped and reused, so no signal is
  // sent.
  if (!status_) ::kill(pid_, SIGKILL);
}

void BecomeSubreaper() {
  // A function-local static, so prctl runs once per process; after a failure, every call throws.
  static const bool done = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  if (!done) throw std::runtime_error("cannot become a subreaper");
}

std::vector<int> ServerChildren() {
  std::vector<int> servers;
  const int self = ::getpid();
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return servers;
  while (dirent* entry = ::readdir(processes)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Only all-digit entries name processes; "self" and the other /proc files are skipped.
    if (*end != '\0' || pid <= 0) continue;
    const std::optional<ProcessStatus> status = StatusOfProcess(entry->d_name);
    // The name is the stat comm field. Because the test is a subreaper, an orphaned server started
    // by a child shows the test process as its parent.
    if (status && status->parent == self &&
        (status->name == "kvcreplay.exe" || status->name == "kvtreplay")) {
      servers.push_back(static_cast<int>(pid));
    }
  }
  ::closedir(processes);
  // Ascending pid order.
  std::sort(servers.begin(), servers.end());
  return servers;
}

std::optional<Standing> StandingOf(int pid) {
  const std::optional<ProcessStatus> status = StatusOfProcess(std::to_string(pid));
  if (!status) return std::nullopt;
  return status->standing;
}

std::optional<int> WaitForExit(int pid, int timeoutMs) {
  if (!WaitForEnd(pid, timeoutMs)) return std::nullopt;
  int raw = 0;
  // WaitForEnd also returns true when the process is already gone; waitpid then fails with ECHILD,
  // and the result is -1.
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno == ECHILD) return -1;  // ended, and reaped by someone else
    if (errno != EINTR) return std::nullopt;
  }
  return StatusOf(raw);
}

void KillServerChildren() {
  for (int pid : ServerChildren()) {
    ::kill(pid, SIGKILL);
    WaitForExit(pid);
  }
}

}  // namespace kvt::test
