// The replay server as a real process for the tests: started from the build folder with this
// process's environment, waited for with a safety time-out, or killed.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kvt::replay::test {

class ServerProcess {
 public:
  // Starts build/bin/kvtreplay with `arguments`.
  explicit ServerProcess(const std::vector<std::string>& arguments = {});
  ~ServerProcess();  // kills and reaps a server still running
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The exit status once the process has ended; nullopt when it is still running after
  // `timeoutMs`, or ended by a signal.
  std::optional<int> WaitForExit(int timeoutMs = 30000);
  // Kills the process with SIGKILL and reaps it.
  void Kill();
  // What the process wrote to its standard output (read once it has ended).
  std::string Output() const;
  // The same of its standard error.
  std::string ErrorOutput() const;

 private:
  int pid_ = -1;
  int pidFd_ = -1;
  static std::string ReadAll(const std::string& path);

  std::string outputPath_;
  std::string errorPath_;
};

}  // namespace kvt::replay::test
