/*
 * Runs a cupsd of its own for a test, under a fresh folder. Start writes cupsd.conf and
 * cups-files.conf there and binds the domain socket itself, plus a loopback TCP socket when asked.
 * It then forks a child that puts these sockets on descriptors 3 and up and execs cupsd with
 * LISTEN_FDS and LISTEN_PID naming them. Next it points CUPS_SERVER at the socket and waits for
 * `lpstat -r` through Run, the same helper tests use to start programs. The returned object owns
 * the cupsd pid and the folder: its destructor stops the one and deletes the other, and JobState
 * asks that server about a job over IPP.
 */
#include "support/private_scheduler.h"

#include <cups/cups.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

// environ is copied, minus its LISTEN_ variables, into cupsd's environment, and passed unchanged
// to every program Run starts.
extern char** environ;

namespace kvt::test {
namespace {

namespace fs = std::filesystem;

// The descriptor where an on-demand cupsd finds its first listening socket.
constexpr int kFirstPassedFd = 3;

// The file is replaced, not appended to. The result is true only if opening and writing both
// succeeded.
bool WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return out.good();
}

// Keeps the last 2000 bytes of a log for an error message. A log that cannot be opened gives empty
// text.
std::string Tail(const fs::path& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

// Writes the decimal digits of `value` into `out` (room for 11), without allocating: this runs
// in a forked child.
void FormatPid(pid_t value, char* out) {
  char digits[12];
  int length = 0;
  // The do-while makes 0 still give "0". Digits come lowest first (4321 gives 1, 2, 3, 4) and the
  // loop below reverses them. At most 11 are kept, the room reserved in LISTEN_PID.
  do {
    digits[length++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && length < 11);
  for (int i = 0; i < length; ++i) out[i] = digits[length - 1 - i];
  // For a pid shorter than 11 digits, this terminator ends the C string early, so the reserved
  // zeros after it are never read.
  out[length] = '\0';
}

}  // namespace

std::string PrivateScheduler::MakeFolder() {
  // mkdtemp replaces the XXXXXX in place, which is why the pattern is a writable string.
  std::string pattern = (fs::temp_directory_path() / "kvt-cupsd-XXXXXX").string();
  // An empty result means failure, which Start checks for.
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  // Backends and filters run as another user and must reach the folders inside.
  ::chmod(pattern.c_str(), 0755);
  return pattern;
}

std::unique_ptr<PrivateScheduler> PrivateScheduler::Start(const std::string& extraConfig,
                                                          std::string* whyNot) {
  // A plain setup: no extra cups-files.conf lines, no TCP socket, and a freshly made folder.
  return Start(SchedulerSetup{extraConfig, {}, false}, whyNot);
}

std::unique_ptr<PrivateScheduler> PrivateScheduler::Start(const SchedulerSetup& setup,
                                                          std::string* whyNot,
                                                          const std::string& folder) {
  // A caller's folder is used as is. Like a made one, it is deleted on every failure below and by
  // the destructor.
  const std::string made = folder.empty() ? MakeFolder() : folder;
  if (made.empty()) {
    *whyNot = "no folder for the scheduler";
    return nullptr;
  }
  const fs::path root = made;
  // These calls have no error_code, so a folder that cannot be made ends Start with an exception
  // rather than a whyNot.
  for (const char* part : {"etc", "spool", "spool/tmp", "cache", "state", "log"}) {
    fs::create_directories(root / part);
  }
  const std::string socketPath = (root / "cups.sock").string();
  const std::string r = root.string();
  // The caller's extra lines follow the defaults, so they can add to them.
  const bool configured =
      WriteFile(root / "etc" / "cupsd.conf",
                "LogLevel warn\nListen " + socketPath +
                    "\nBrowsing No\nWebInterface No\nDefaultAuthType None\n"
                    "IdleExitTimeout 300\n"
                    "<Location />\nOrder allow,deny\nAllow from all\n</Location>\n"
                    "<Policy default>\n<Limit All>\nOrder deny,allow\n</Limit>\n</Policy>\n" +
                    setup.extraConfig + "\n") &&
      WriteFile(root / "etc" / "cups-files.conf",
                "ServerRoot " + r + "/etc\nRequestRoot " + r + "/spool\nTempDir " + r +
                    "/spool/tmp\nCacheDir " + r + "/cache\nStateDir " + r + "/state\n" +
                    "AccessLog " + r + "/log/access_log\nErrorLog " + r + "/log/error_log\n" +
                    "PageLog " + r + "/log/page_log\nFileDevice Yes\n" + setup.extraFilesConfig +
                    "\n");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must hold the path and its NUL. On Linux that is 108 bytes, so with "/cups.sock" (10
  // characters) a root of 98 characters or more is refused.
  if (!configured || socketPath.size() >= sizeof address.sun_path) {
    *whyNot = "cannot configure the scheduler under " + r;
    fs::remove_all(root);
    return nullptr;
  }
  // Copies the terminating NUL as well.
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // SOCK_CLOEXEC keeps this descriptor out of the programs Run starts; the child gets it through
  // dup2 instead. Mode 0777 lets filters and backends running as another user connect.
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(socketPath.c_str(), 0777) != 0 || ::listen(listener, 64) != 0) {
    *whyNot = "cannot listen on " + socketPath;
    if (listener >= 0) ::close(listener);
    fs::remove_all(root);
    return nullptr;
  }

  // A TCP socket too, handed over the same way; cupsd takes a passed socket that its
  // configuration does not name as a listener of its own.
  int tcp = -1;
  int tcpPort = 0;
  if (setup.tcp) {
    // The zeroed port asks the kernel for a free one, which getsockname reads back.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (tcp < 0 || ::bind(tcp, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(tcp, 64) != 0 ||
        ::getsockname(tcp, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      *whyNot = "cannot listen on a TCP port of 127.0.0.1";
      if (tcp >= 0) ::close(tcp);
      ::close(listener);
      fs::remove_all(root);
      return nullptr;
    }
    tcpPort = ntohs(local.sin_port);
  }

  // Everything the child needs is made before the fork.
  std::vector<std::string> environment;
  // Inherited LISTEN_ variables are dropped, so cupsd sees only the ones set here.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!text.starts_with("LISTEN_")) environment.emplace_back(text);
  }
  environment.emplace_back(tcp >= 0 ? "LISTEN_FDS=2" : "LISTEN_FDS=1");
  // LISTEN_PID must be the pid of the process that reads it, known only inside the child. The 11
  // zeros reserve room for whatever pid FormatPid writes there after the fork.
  environment.emplace_back("LISTEN_PID=" + std::string(11, '0'));
  // The pointer is taken after the last emplace_back, because growing the vector may move its
  // strings.
  char* const pidDigits = environment.back().data() + std::strlen("LISTEN_PID=");
  std::vector<char*> envp;
  // envp points into environment's strings, which stay unchanged until exec.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string config = r + "/etc/cupsd.conf";
  const std::string files = r + "/etc/cups-files.conf";
  // -l starts cupsd on demand with the passed sockets; -c and -s name the two files written above.
  const char* const argv[] = {"cupsd", "-l", "-c", config.c_str(), "-s", files.c_str(), nullptr};

  const pid_t pid = ::fork();
  if (pid == 0) {
    // The TCP socket may sit on the first passed descriptor: it moves out of the way first.
    if (tcp == kFirstPassedFd) tcp = ::fcntl(tcp, F_DUPFD_CLOEXEC, kFirstPassedFd + 2);
    if (::dup2(listener, kFirstPassedFd) < 0) ::_exit(126);
    // dup2 onto the same descriptor does nothing and keeps close-on-exec set, so the flag is
    // cleared by hand; otherwise cupsd would lose the socket at exec.
    if (listener == kFirstPassedFd) ::fcntl(kFirstPassedFd, F_SETFD, 0);
    if (tcp >= 0) {
      if (::dup2(tcp, kFirstPassedFd + 1) < 0) ::_exit(126);
      if (tcp == kFirstPassedFd + 1) ::fcntl(kFirstPassedFd + 1, F_SETFD, 0);
    }
    // A test that dies takes its scheduler with it; an on-demand scheduler left idle ends too.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Written into the child's copy of the environment string. exec keeps this pid, so it is
    // cupsd's own.
    FormatPid(::getpid(), pidDigits);
    ::execvpe("cupsd", const_cast<char* const*>(argv), envp.data());
    ::_exit(127);
  }
  ::close(listener);  // a scheduler that dies then refuses connections instead of keeping them
  if (tcp >= 0) ::close(tcp);
  // The sockets are already closed here, so only the folder is left to remove.
  if (pid < 0) {
    *whyNot = "cannot start cupsd";
    fs::remove_all(root);
    return nullptr;
  }
  // From here the object owns the pid and the folder, so each later return of nullptr stops cupsd
  // and removes the folder through the destructor.
  std::unique_ptr<PrivateScheduler> scheduler(new PrivateScheduler(r, pid, tcpPort));
  ::setenv("CUPS_SERVER", socketPath.c_str(), 1);

  // The first request is answered once the scheduler runs, or refused when it died.
  std::string answer;
  // A connection queued on the listening socket waits until cupsd accepts it. `lpstat -r` exits 0
  // once the scheduler answers.
  if (Run({"lpstat", "-r"}, &answer) == 0) return scheduler;
  int status = 0;
  // WNOHANG reaps the child only if it has already exited. 127 is the child's own exit when
  // execvpe fails.
  if (::waitpid(pid, &status, WNOHANG) == pid) {
    // The child is already reaped, so the destructor must not signal a pid that may since have
    // been reused.
    scheduler->pid_ = -1;
    *whyNot = WIFEXITED(status) && WEXITSTATUS(status) == 127
                  ? "cupsd is not installed (scripts/setup.sh installs the cups package)"
                  : "cupsd could not start here: " + Tail(root / "log" / "error_log");
  } else {
    *whyNot = "the private scheduler does not answer: " + answer;
  }
  return nullptr;
}

PrivateScheduler::~PrivateScheduler() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Waiting reaps cupsd and retries when a signal interrupts the wait.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing.
  fs::remove_all(folder_, ignored);
}

int PrivateScheduler::JobState(int jobId) const {
  // Connects to whatever CUPS_SERVER names, through cupsServer(), blocking, with a 30-second
  // timeout. 0 means no connection.
  http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC,
                              HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000, nullptr);
  if (http == nullptr) return 0;
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                   "/jobs/%d", jobId);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  // cupsDoRequest frees the request, so only the response is deleted here.
  ipp_t* response = cupsDoRequest(http, request, "/");
  ipp_attribute_t* state = ippFindAttribute(response, "job-state", IPP_TAG_ENUM);
  // 0 when the answer carries no enum job-state, as for an unknown job.
  const int value = state != nullptr ? ippGetInteger(state, 0) : 0;
  ippDelete(response);
  httpClose(http);
  return value;
}

int PrivateScheduler::Run(const std::vector<std::string>& arguments, std::string* output) {
  int pipe[2];
  // O_CLOEXEC keeps the original pipe ends from the child, while the dup2 copies on 1 and 2 stay
  // open.
  if (::pipe2(pipe, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], STDERR_FILENO);
  // Standard input comes from /dev/null, so a program that reads input does not wait on this
  // process.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH and passes the current environment, including CUPS_SERVER.
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  std::string text;
  char chunk[4096];
  // Reads to end of file before waiting, so a child that fills the pipe is never blocked by an
  // unread pipe.
  for (ssize_t got; (got = ::read(pipe[0], chunk, sizeof chunk)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(pipe[0]);
  // Output is set even when spawning failed; it is then empty.
  if (output != nullptr) *output = text;
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal also gives -1, the same as one that could not run.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kvt::test
