// POSIX implementation of the common and despooler test scaffolding.
#include "common/test_helpers.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/fifo.h"

// The parent's environment, which RunProgram copies and filters for the child.
extern char** environ;

namespace kvt::test {

// TMPDIR is used when it is set and not empty, otherwise /tmp; mkdtemp fills in the XXXXXX of
// pattern's own buffer, so pattern then holds the created path.
TempFolder::TempFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kvt-h3-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// The error_code overload keeps the destructor from throwing when removal fails.
TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Parent folders are created first, so "DRV/PRN.INI" makes DRV. An existing file is truncated.
// Binary mode writes the content byte for byte, and a failed write throws instead of returning the
// path.
std::string TempFolder::Write(const std::string& relative, const std::string& content) const {
  const std::filesystem::path file = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return file.string();
}

std::optional<std::string> ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Order matters: a non-blocking read open succeeds without a writer, and the non-blocking write
// open then succeeds because a reader exists; opened the other way round, the write open would
// fail with ENXIO.
LineFifo::LineFifo(const std::string& path) : path_(path) {
  if (mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  readFd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writeFd_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (readFd_ < 0 || writeFd_ < 0) throw std::runtime_error("cannot open the fifo");
}

LineFifo::~LineFifo() {
  if (writeFd_ >= 0) close(writeFd_);
  if (readFd_ >= 0) close(readFd_);
  unlink(path_.c_str());
}

// Lines are only taken from pending_ once all count of them are present, so a short read consumes
// nothing and a trailing partial line stays buffered. For example, pending "a\nb\nc" with count 2
// returns {a, b} and keeps "c". When ReadMoreBefore returns false the result is nullopt, and the
// buffered text stays for the next call.
std::optional<std::vector<std::string>> LineFifo::NextLines(std::size_t count, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; lines.size() < count &&
                          (end = pending_.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(pending_.substr(start, end - start));
    }
    if (lines.size() == count) {
      pending_.erase(0, start);
      return lines;
    }
    if (!ReadMoreBefore(readFd_, &pending_, deadline)) return std::nullopt;
  }
}

ProgramResult RunProgram(const std::vector<std::string>& args,
                         const std::vector<std::string>& extraEnvironment) {
  ProgramResult result;
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("DISPLAY=") || text.starts_with("WAYLAND_DISPLAY=") ||
        text.starts_with("KVT_MESSAGE_REPORT=")) {
      continue;
    }
    environment.emplace_back(text);
  }
  environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  int pipeFds[2];
  // The read end is close-on-exec so the child does not inherit it; dup2 gives the child a stderr
  // copy of the write end that stays open across exec.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // argv[0] is used as the path with no PATH search; spawn failure leaves exitCode at -1.
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end so that read reaches end of file once the child and anything
  // inheriting its stderr have exited.
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    return result;
  }
  char chunk[4096];
  for (ssize_t got; (got = read(pipeFds[0], chunk, sizeof chunk)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.errorOutput.append(chunk, static_cast<std::size_t>(got));
  }
  close(pipeFds[0]);
  int status = 0;
  // waitpid is retried on EINTR; a child killed by a signal keeps exitCode at -1.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

OpenWatch::OpenWatch(const std::string& hostPath) {
  // The watch is non-blocking, so SawOpen's read returns -1 instead of waiting once the queue is
  // empty.
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0 || inotify_add_watch(fd_, hostPath.c_str(), IN_OPEN) < 0) {
    throw std::runtime_error("cannot watch " + hostPath);
  }
}

OpenWatch::~OpenWatch() {
  if (fd_ >= 0) close(fd_);
}

// The loop drains every queued event, so the next call reports only opens that happen after this
// one.
bool OpenWatch::SawOpen() {
  // The kernel queues the event inside the open call, so it is there once that call returned.
  alignas(inotify_event) char events[4096];
  bool saw = false;
  while (read(fd_, events, sizeof events) > 0) saw = true;
  return saw;
}

ScopedEnvironment::ScopedEnvironment(const char* name, const char* value) : name_(name) {
  // The previous value is saved before the change so the destructor can restore it, or unset the
  // variable when none existed.
  if (const char* old = std::getenv(name)) saved_ = old;
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  if (saved_) {
    setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace kvt::test
