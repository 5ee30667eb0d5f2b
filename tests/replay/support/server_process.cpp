// Starting, waiting for and killing the server process (see server_process.h). Test
// scaffolding: it uses the host's process calls directly.
#include "tests/replay/support/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kvt::replay::test {

ServerProcess::ServerProcess(const std::vector<std::string>& arguments) {
  const std::string program = std::string(KVT_BIN_DIR) + "/kvtreplay";
  char pattern[] = "/tmp/kvt-replay-output-XXXXXX";
  const int outputFd = mkstemp(pattern);
  if (outputFd < 0) throw std::runtime_error("mkstemp failed");
  outputPath_ = pattern;
  char errorPattern[] = "/tmp/kvt-replay-errors-XXXXXX";
  const int errorFd = mkstemp(errorPattern);
  if (errorFd < 0) {
    close(outputFd);
    throw std::runtime_error("mkstemp failed");
  }
  errorPath_ = errorPattern;

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errorFd, STDERR_FILENO);
  const int failed = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(outputFd);
  close(errorFd);
  if (failed != 0) throw std::runtime_error("cannot start kvtreplay");
  pidFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidFd_ < 0) throw std::runtime_error("pidfd_open failed");
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) Kill();
  if (pidFd_ >= 0) close(pidFd_);
  unlink(outputPath_.c_str());
  unlink(errorPath_.c_str());
}

std::optional<int> ServerProcess::WaitForExit(int timeoutMs) {
  if (pid_ <= 0) return std::nullopt;
  pollfd ended{pidFd_, POLLIN, 0};
  if (poll(&ended, 1, timeoutMs) <= 0) return std::nullopt;
  int status = 0;
  if (waitpid(pid_, &status, 0) != pid_) return std::nullopt;
  pid_ = -1;
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

void ServerProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string ServerProcess::Output() const { return ReadAll(outputPath_); }
std::string ServerProcess::ErrorOutput() const { return ReadAll(errorPath_); }

std::string ServerProcess::ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace kvt::replay::test
