// Test scaffolding for kernel objects: a namespace folder of the test process's own (so that
// test programs running side by side never meet each other's objects), and children running
// kvt_sync_child that report over a pipe and can be killed. Uses POSIX directly.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kvt_test {

// Points KVT_OBJECT_DIR at a fresh folder for this process, once; children inherit it. The
// folder and whatever killed children left in it go when the process exits.
inline const std::string& PrivateObjectFolder() {
  static const std::string folder = [] {
    char pattern[] = "/dev/shm/kvt-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) {
      ADD_FAILURE() << "no folder for test objects";
      return std::string();
    }
    setenv("KVT_OBJECT_DIR", made, 1);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(std::getenv("KVT_OBJECT_DIR"), ignored);
    });
    return std::string(made);
  }();
  return folder;
}

// Sets (or, with null, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(saved_ ? saved_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const char* value) {
    if (value) {
      setenv(name_, value, 1);
    } else {
      unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> saved_;
};

// Removes a folder and its contents when the scope ends.
struct RemovedAtEnd {
  std::string folder;
  ~RemovedAtEnd() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

// A unique object name for one test, so that tests of one process never share objects.
inline std::string ObjectName(const std::string& base) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(test->test_suite_name()) + "." + test->name() + "." + base;
}

// A running kvt_sync_child (or another test program beside it). Its standard input stays open
// until the object goes, so a child that holds objects blocks until it is killed or this
// process ends.
class Child {
 public:
  explicit Child(const std::vector<std::string>& arguments,
                 const std::string& programName = "kvt_sync_child") {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    const std::string program = std::string(KVT_BIN_DIR) + "/" + programName;
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      ADD_FAILURE() << "cannot start " << program;
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    input_ = toChild[1];
    output_ = fromChild[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(input_);
    close(output_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }

  // The next line the child writes; empty when it ended without one.
  std::string ReadLine() {
    std::string line;
    char c;
    while (read(output_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // Kills the child with SIGKILL and reaps it.
  void Kill() {
    ASSERT_GT(pid_, 0);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // The child's exit code once it has ended; -1 when it was killed by a signal.
  int ExitCode() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Returns once the child's main thread sleeps in a futex wait (inside a wait of the layer).
  bool WaitUntilInFutexWait() {
    const std::string path = "/proc/" + std::to_string(pid_) + "/syscall";
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < giveUp) {
      std::ifstream file(path);
      long number = -1;
      if (file >> number && number == SYS_futex) return true;
      std::this_thread::yield();
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

// Exit codes of kvt_sync_child: 0 success, kChildFailed + the layer's error on failure.
inline constexpr int kChildFailed = 10;

}  // namespace kvt_test
