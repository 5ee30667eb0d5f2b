// A private CUPS scheduler for tests: its own configuration, spool and state folders, a domain
// socket, no browsing, file devices allowed. The socket is made here and handed to cupsd
// already listening (on-demand start), so a first request waits for the scheduler instead of
// a test polling for it.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kvt::test {

// What a scheduler is started with beyond the defaults.
struct SchedulerSetup {
  std::string extraConfig;       // lines added to cupsd.conf
  std::string extraFilesConfig;  // lines added to cups-files.conf (ServerBin, say)
  bool tcp = false;              // also listen on 127.0.0.1 at a port of its own (TcpPort)
};

class PrivateScheduler {
 public:
  // Starts cupsd with `extraConfig` added to its cupsd.conf and points this process, and the
  // programs it starts, at it (CUPS_SERVER). Null, with the reason in *whyNot, when the daemon
  // cannot start (not installed, not allowed to run here).
  static std::unique_ptr<PrivateScheduler> Start(const std::string& extraConfig,
                                                 std::string* whyNot);
  // The same with more settings; `folder`, when given, is where the scheduler's folder is made
  // (its path goes into the configuration, so a caller that must place files there first,
  // such as a ServerBin, makes it with MakeFolder).
  static std::unique_ptr<PrivateScheduler> Start(const SchedulerSetup& setup, std::string* whyNot,
                                                 const std::string& folder = {});
  // A folder for a scheduler (mode 0755, so that its filters and backends reach it); empty
  // when it cannot be made.
  static std::string MakeFolder();
  ~PrivateScheduler();  // stops cupsd by its pid and removes its folder
  PrivateScheduler(const PrivateScheduler&) = delete;
  PrivateScheduler& operator=(const PrivateScheduler&) = delete;

  const std::string& Folder() const { return folder_; }
  // The TCP port on 127.0.0.1 of a scheduler started with `tcp`, as another machine reaches
  // it (CUPS_SERVER=127.0.0.1:PORT); 0 otherwise.
  int TcpPort() const { return tcpPort_; }
  // The job's IPP state (3 pending, 4 held, 5 processing, 6 stopped, 7 cancelled, 8 aborted,
  // 9 completed), or 0 when the scheduler does not say.
  int JobState(int jobId) const;

  // Runs a program without a shell; its exit code (-1 when it could not run), and what it
  // wrote to standard output and error in *output.
  static int Run(const std::vector<std::string>& arguments, std::string* output = nullptr);

 private:
  PrivateScheduler(std::string folder, int pid, int tcpPort)
      : folder_(std::move(folder)), pid_(pid), tcpPort_(tcpPort) {}

  std::string folder_;
  int pid_;
  int tcpPort_;
};

}  // namespace kvt::test
