// Shared pieces of the replay server tests: the server run on a thread of the test, and a job
// laid out in the sandbox's spool folder.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "replay/server.h"
#include "tests/replay/support/sandbox.h"
#include "tests/replay/support/test_front_end.h"

namespace kvt::replay::test {

// The server's whole life on a thread of the test process.
class ServerThread {
 public:
  ServerThread() : thread_([ended = ended_] { ended->set_value(RunReplayServer()); }) {}
  // A test that failed before the server ended leaves it running rather than hang on it.
  ~ServerThread() {
    if (thread_.joinable()) thread_.detach();
  }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;
  // Waits for the server to end (after its idle shutdown) and returns its result; -1 when it
  // is still running after the safety time-out.
  int Join() {
    std::future<int> result = ended_->get_future();
    if (result.wait_for(std::chrono::milliseconds(2 * kSafetyMs)) != std::future_status::ready) {
      return -1;
    }
    thread_.join();
    return result.get();
  }

 private:
  std::shared_ptr<std::promise<int>> ended_ = std::make_shared<std::promise<int>>();
  std::thread thread_;
};

// One job's files in the spool folder and its front end. Pieces are named "<base><tag>"; the
// first piece and every SD or RD piece is written as a settings piece, the others as pages.
class SpooledJob {
 public:
  SpooledJob(const Sandbox& sandbox, const std::string& id, const RecordFields& record)
      : sandbox_(sandbox), recordPath_(sandbox.Spool() + id + ".REC") {
    WriteJobRecord(recordPath_, record);
    frontEnd_ = std::make_unique<TestJob>(id, recordPath_);
  }

  // Writes the piece's file and returns its name.
  std::string Piece(const std::string& base, const std::string& tag) {
    const std::string path = File(base);
    if (written_ == 0 || tag == "SD" || tag == "RD") {
      WriteSettingsPiece(path, sandbox_.IniPath());
    } else {
      WritePagePiece(path);
    }
    ++written_;
    return base + tag;
  }
  std::string File(const std::string& base) const { return PiecePath(sandbox_.Spool(), base); }
  const std::string& RecordPath() const { return recordPath_; }
  TestJob& FrontEnd() { return *frontEnd_; }

 private:
  const Sandbox& sandbox_;
  std::string recordPath_;
  std::unique_ptr<TestJob> frontEnd_;
  int written_ = 0;
};

}  // namespace kvt::replay::test
