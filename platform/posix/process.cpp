// Processes: splitting a command line by the original system's quoting rules, and starting a
// program from it without a shell and without waiting.
//
// How it works: everything the child needs (argv, the candidate program paths, the highest
// descriptor to close) is prepared before forking, so that only async-signal-safe calls run
// between fork and exec. The caller forks an intermediate child that forks the real child and
// exits at once; the caller reaps the intermediate child, so the real child is adopted by init
// and never becomes the caller's zombie. A close-on-exec pipe carries the errno of a failed
// exec back: end of file on it means the exec succeeded.
//
// What it does not support: the original system's show-window settings, priorities and its
// search under an added file suffix; a program that is not a native executable is not handed
// to a shell (it fails as "not a program"). Empty PATH entries do not name the current folder.
// The standard input, output and error of the caller stay those of the child, except for a
// detached start: its child calls setsid() and gets /dev/null (opened before the fork) on all
// three, so the caller's terminal, process group and pipes are none of its business. An owned
// start forks the real child directly (the caller reaps it in EndOwnedProcess) and gives it a
// parent-death signal, SIGTERM, which the kernel sends when the forking thread ends.
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "errno_map.h"
#include "host_programs.h"
#include "platform/error.h"
#include "platform/paths.h"

extern char** environ;

namespace plat {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The program part: up to the first blank outside quotes; quotes removed, backslashes literal.
std::string TakeProgram(std::string_view line, std::size_t* pos) {
  std::string program;
  bool inQuotes = false;
  std::size_t i = *pos;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      inQuotes = !inQuotes;
    } else if (!inQuotes && IsBlank(c)) {
      break;
    } else {
      program += c;
    }
  }
  *pos = i;
  return program;
}

// One argument after the program, with the backslash and quote rules.
std::string TakeArgument(std::string_view line, std::size_t* pos) {
  std::string argument;
  bool inQuotes = false;
  std::size_t i = *pos;
  while (i < line.size()) {
    std::size_t backslashes = 0;
    while (i < line.size() && line[i] == '\\') {
      ++backslashes;
      ++i;
    }
    if (i < line.size() && line[i] == '"') {
      argument.append(backslashes / 2, '\\');
      if (backslashes % 2 == 1) {
        argument += '"';
      } else if (inQuotes && i + 1 < line.size() && line[i + 1] == '"') {
        argument += '"';  // "" inside a quoted part; the part goes on
        ++i;
      } else {
        inQuotes = !inQuotes;
      }
      ++i;
      continue;
    }
    argument.append(backslashes, '\\');
    if (i >= line.size() || (!inQuotes && IsBlank(line[i]))) break;
    argument += line[i];
    ++i;
  }
  *pos = i;
  return argument;
}

// Everything the child needs, prepared before forking.
struct LaunchPlan {
  std::vector<std::string> arguments;
  std::vector<char*> argv;
  std::vector<std::string> candidates;  // full paths to try in order
  int highestDescriptor = 0;
  int nullDevice = -1;  // a detached start: /dev/null for the standard streams
  pid_t parent = 0;     // an owned start: the caller, whose end ends the child
};

bool HasFolder(std::string_view program) {
  return program.find_first_of("/\\") != std::string_view::npos ||
         (program.size() >= 2 && program[1] == ':');
}

// Fills the candidate paths; false with LastError() set when the program has no path at all.
bool FindCandidates(const std::string& program, std::vector<std::string>* candidates) {
  if (program.empty()) return detail::Fail(Error::NotFound);
  if (HasFolder(program)) {
    std::string hostPath;
    if (!ToHostPath(program, &hostPath)) return false;
    candidates->push_back(std::move(hostPath));
    return true;
  }
  for (std::string& candidate : detail::SearchFolders()) {
    if (candidate.back() != '/') candidate += '/';
    candidate += program;
    candidates->push_back(std::move(candidate));
  }
  if (candidates->empty()) return detail::Fail(Error::NotFound);
  return true;
}

int HighestDescriptor() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > 65536) {
    return 65535;
  }
  return static_cast<int>(limit.rlim_cur) - 1;
}

[[noreturn]] void ReportAndExit(int reportFd, int failure) {
  ssize_t written;
  do {
    written = write(reportFd, &failure, sizeof failure);
  } while (written < 0 && errno == EINTR);
  _exit(127);
}

// Runs in the real child: only async-signal-safe calls. Never returns.
[[noreturn]] void ExecInChild(const LaunchPlan& plan, int reportFd) {
  if (plan.parent != 0) {
    // A caller that ended before the signal was asked for would never send it.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) ReportAndExit(reportFd, errno);
    if (getppid() != plan.parent) _exit(127);
  }
  if (plan.nullDevice >= 0) {
    // The real child is never a group leader, so setsid() cannot fail for that reason.
    if (setsid() < 0) ReportAndExit(reportFd, errno);
    for (int stream = 0; stream <= 2; ++stream) {
      // A caller without standard streams may have got the null device as one of them.
      const bool done = plan.nullDevice == stream ? fcntl(stream, F_SETFD, 0) == 0
                                                  : dup2(plan.nullDevice, stream) == stream;
      if (!done) ReportAndExit(reportFd, errno);
    }
  }
  // Descriptors opened without close-on-exec by anyone must not reach the program.
  if (close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd <= plan.highestDescriptor; ++fd) {
      const int flags = fcntl(fd, F_GETFD);
      if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  // Handlers of the caller must not run here; then the program starts with no signal blocked.
  for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
    struct sigaction action {};
    if (sigaction(signalNumber, nullptr, &action) != 0) continue;
    if (action.sa_handler != SIG_IGN && action.sa_handler != SIG_DFL) {
      action = {};
      action.sa_handler = SIG_DFL;
      sigaction(signalNumber, &action, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  // Like a path search: a candidate that is missing or not accessible lets the next one try;
  // the error reported is "access denied" when one was seen, else the last one's.
  int failure = ENOENT;
  bool sawAccessDenied = false;
  for (const std::string& candidate : plan.candidates) {
    execve(candidate.c_str(), plan.argv.data(), environ);
    failure = errno;
    if (failure == EACCES) {
      sawAccessDenied = true;
    } else if (failure != ENOENT && failure != ENOTDIR && failure != ESTALE &&
               failure != ENAMETOOLONG && failure != ELOOP) {
      break;
    }
  }
  if (sawAccessDenied && (failure == ENOENT || failure == ENOTDIR)) failure = EACCES;
  ReportAndExit(reportFd, failure);
}

// Blocks every signal of the calling thread while it lives, so that no handler runs in a child
// before exec.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

class Descriptor {
 public:
  Descriptor() = default;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { Close(); }
  int* Slot() { return &fd_; }
  int Get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

enum class Attachment { Caller, Detached, Owned };

// Reads the errno that the child reports on the pipe; 0 at end of file (the exec succeeded).
int ReportedFailure(int readFd) {
  int failure = 0;
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&failure);
  while (got < sizeof failure) {
    const ssize_t n = read(readFd, bytes + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof failure) return 0;
  return failure != 0 ? failure : EIO;
}

// Starts the program; 0 on success, else the errno that tells why it could not start. An owned
// start puts the child's id into *owned.
int Launch(std::string_view commandLine, Attachment attachment = Attachment::Caller,
           pid_t* owned = nullptr) {
  commandLine = commandLine.substr(0, commandLine.find('\0'));  // a C text ends at its NUL
  LaunchPlan plan;
  plan.arguments = SplitCommandLine(commandLine);
  if (plan.arguments.empty()) return ENOENT;
  if (!FindCandidates(plan.arguments.front(), &plan.candidates)) {
    return LastError() == Error::PathNotFound ? ENOTDIR : ENOENT;
  }
  for (std::string& argument : plan.arguments) plan.argv.push_back(argument.data());
  plan.argv.push_back(nullptr);
  plan.highestDescriptor = HighestDescriptor();
  Descriptor nullDevice;
  if (attachment != Attachment::Caller) {
    *nullDevice.Slot() = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nullDevice.Get() < 0) return errno;
    plan.nullDevice = nullDevice.Get();
  }

  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return errno;
  Descriptor readEnd;
  Descriptor writeEnd;
  *readEnd.Slot() = ends[0];
  *writeEnd.Slot() = ends[1];

  if (attachment == Attachment::Owned) {
    plan.parent = getpid();
    pid_t child;
    {
      SignalsBlocked blocked;
      child = fork();
      if (child == 0) {
        close(readEnd.Get());
        ExecInChild(plan, writeEnd.Get());
      }
    }
    if (child < 0) return errno;
    writeEnd.Close();
    const int failure = ReportedFailure(readEnd.Get());
    if (failure != 0) {
      while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
      return failure;
    }
    *owned = child;
    return 0;
  }

  pid_t intermediate;
  {
    SignalsBlocked blocked;
    intermediate = fork();
    if (intermediate == 0) {
      close(readEnd.Get());
      const pid_t child = fork();
      if (child == 0) ExecInChild(plan, writeEnd.Get());
      if (child < 0) {
        int failure = errno;
        if (write(writeEnd.Get(), &failure, sizeof failure) < 0) _exit(1);
      }
      _exit(0);
    }
  }
  const int forkFailure = intermediate < 0 ? errno : 0;
  writeEnd.Close();
  if (forkFailure != 0) return forkFailure;

  int status = 0;
  while (waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
  }

  // End of file: the real child reached exec (or the intermediate one ended without a word).
  return ReportedFailure(readEnd.Get());
}

Error StartError(int failure) {
  switch (failure) {
    case ENOMEM:
    case EAGAIN: return Error::NoMemory;
    case EMFILE:
    case ENFILE: return Error::TooManyOpen;
    default: return Error::NotFound;  // the program cannot be found or executed
  }
}

bool Start(std::string_view commandLine, Attachment attachment) {
  try {
    const int failure = Launch(commandLine, attachment);
    if (failure == 0) return true;
    return detail::Fail(StartError(failure));
  } catch (const std::bad_alloc&) {
    return detail::Fail(Error::NoMemory);
  }
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view commandLine) {
  std::vector<std::string> arguments;
  std::size_t pos = 0;
  while (pos < commandLine.size() && IsBlank(commandLine[pos])) ++pos;
  if (pos == commandLine.size()) return arguments;
  arguments.push_back(TakeProgram(commandLine, &pos));
  for (;;) {
    while (pos < commandLine.size() && IsBlank(commandLine[pos])) ++pos;
    if (pos == commandLine.size()) break;
    arguments.push_back(TakeArgument(commandLine, &pos));
  }
  return arguments;
}

bool StartProcess(std::string_view commandLine) { return Start(commandLine, Attachment::Caller); }

bool StartDetachedProcess(std::string_view commandLine) {
  return Start(commandLine, Attachment::Detached);
}

std::uint32_t StartOwnedProcess(std::string_view commandLine) {
  try {
    pid_t child = 0;
    const int failure = Launch(commandLine, Attachment::Owned, &child);
    if (failure == 0) return static_cast<std::uint32_t>(child);
    detail::Fail(StartError(failure));
  } catch (const std::bad_alloc&) {
    detail::Fail(Error::NoMemory);
  }
  return 0;
}

bool EndOwnedProcess(std::uint32_t process) {
  const auto child = static_cast<pid_t>(process);
  // Only a child of this process that has not been reaped: never a stranger's id.
  siginfo_t state{};
  if (child <= 0 || waitid(P_PID, static_cast<id_t>(child), &state, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return detail::Fail(Error::InvalidArgument);
  }
  kill(child, SIGTERM);
  while (waitpid(child, nullptr, 0) < 0) {
    if (errno != EINTR) return detail::FailWithErrno(errno);
  }
  return true;
}

bool SetEnvironmentVariable(const char* name, const char* value) {
  if (name == nullptr || *name == '\0' || std::strchr(name, '=') != nullptr) {
    return detail::Fail(Error::InvalidArgument);
  }
  const int result = value != nullptr ? setenv(name, value, 1) : unsetenv(name);
  return result == 0 || detail::FailWithErrno(errno);
}

std::uint32_t LaunchProgram(std::string_view commandLine) {
  constexpr std::uint32_t kStarted = 33;  // any value above 31 means success
  constexpr std::uint32_t kFileNotFound = 2;
  constexpr std::uint32_t kAccessDenied = 5;
  constexpr std::uint32_t kNotEnoughMemory = 8;
  constexpr std::uint32_t kBadFormat = 11;
  int failure;
  try {
    failure = Launch(commandLine);
  } catch (const std::bad_alloc&) {
    failure = ENOMEM;
  }
  if (failure == 0) return kStarted;
  SetLastError(StartError(failure));
  switch (failure) {
    case EACCES:
    case EPERM: return kAccessDenied;
    case ENOMEM:
    case EAGAIN: return kNotEnoughMemory;
    case ENOEXEC:
    case ETXTBSY:
    case EINVAL:
    case ELIBBAD: return kBadFormat;
    default: return kFileNotFound;
  }
}

}  // namespace plat
