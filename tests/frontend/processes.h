// Test scaffolding for the end-to-end tests: programs started as children with their error
// output captured, waited for through process descriptors with a safety time-out, and the
// servers they start collected. The test process makes itself a subreaper, so a server that a
// kvtsubmit child starts (and leaves behind) becomes the test's own child: the test can wait
// for its exit or kill it. Uses POSIX directly, as test scaffolding may.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kvt::test {

// Safety time-out of every wait; the waits end on exits long before.
inline constexpr int kSafetyMs = 60000;

class Child {
 public:
  struct Options {
    bool ownProcessGroup = false;  // a process group of its own, as a shell gives a job
    bool errorToTerminal = false;  // error output to a pseudo-terminal instead of a pipe
    std::string outputFile{};      // standard output into this file instead of discarded
    std::string inputFile{};       // standard input from this file instead of the null device
    bool outputToTerminal = false;  // standard output to a pseudo-terminal (nothing read)
  };

  // Starts `program` with `arguments` and the test's environment; error output is captured,
  // standard output discarded unless Options::outputFile names a file for it.
  Child(const std::string& program, const std::vector<std::string>& arguments)
      : Child(program, arguments, Options{}) {}
  Child(const std::string& program, const std::vector<std::string>& arguments, Options options);
  ~Child();  // kills and reaps a child still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int Pid() const { return pid_; }
  // The exit status (a signal's number + 128), or nullopt when the safety time-out passed.
  // Reads the error output to its end, which comes with the child's exit unless another
  // process holds the child's error output still (then after the safety time-out).
  std::optional<int> Wait(int timeoutMs = kSafetyMs);
  const std::string& ErrorOutput() const { return errorOutput_; }
  bool ErrorOutputEnded() const { return errorOutputEnded_; }
  void Kill();

 private:
  int pid_ = -1;
  int errorPipe_ = -1;
  int outputTerminal_ = -1;  // the master end, held open while the child may write
  std::optional<int> status_;
  std::string errorOutput_;
  bool errorOutputEnded_ = false;
};

// Makes the test process collect orphaned descendants (once per process).
void BecomeSubreaper();

// Children of the test process that run the replay server (by name), oldest first.
std::vector<int> ServerChildren();

// The process group and session of a process.
struct Standing {
  int group = 0;
  int session = 0;
};
std::optional<Standing> StandingOf(int pid);

// Waits for a child process to end and reaps it; its exit status as in Child::Wait, -1 when it
// ended but was not the test's to reap.
std::optional<int> WaitForExit(int pid, int timeoutMs = kSafetyMs);

// Kills (SIGKILL) and reaps every server child that is left.
void KillServerChildren();

}  // namespace kvt::test
