// Where the CUPS filter runs one CUPS job: a folder of its own under CUPS's TMPDIR with the
// job's kernel objects, spool folder, system folder (and so registry) and temp folder, set as
// this process's environment for the replay server it starts; and that server, ended with the
// folder. One job never sees another's files or objects, and nothing of it stays behind.
#pragma once

#include <cstdint>
#include <string>

namespace kvt::cups {

class PrivateJob {
 public:
  PrivateJob() = default;
  ~PrivateJob();  // ends the server and removes the folder with all it holds
  PrivateJob(const PrivateJob&) = delete;
  PrivateJob& operator=(const PrivateJob&) = delete;

  // Makes the folder "kvtcups-JOBID" in `tempFolder` (one left by an earlier run of the same
  // CUPS job is removed first) and points the environment at it. False with a one-line
  // `error`.
  bool Make(const std::string& tempFolder, const std::string& cupsJobId, std::string* error);

  // Starts the replay server `program` and returns once it takes jobs. `interrupted` is asked
  // while it comes up. False with a one-line `error`.
  bool StartServer(const std::string& program, bool (*interrupted)(), std::string* error);

  // Ends the server (at once: a job it let go has closed its output). The destructor does it
  // too.
  void EndServer();

  const std::string& SpoolFolder() const { return spool_; }

 private:
  std::string root_;
  std::string spool_;
  std::uint32_t server_ = 0;
};

}  // namespace kvt::cups
