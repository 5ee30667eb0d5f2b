// A network printer for tests: listens on 127.0.0.1 at a port of its own and keeps what each
// connection sends, up to the sender's close, as one document.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvt::test {

class TcpSink {
 public:
  TcpSink();  // fails the test (ADD_FAILURE) and serves nothing when it cannot listen
  ~TcpSink();
  TcpSink(const TcpSink&) = delete;
  TcpSink& operator=(const TcpSink&) = delete;

  int Port() const { return port_; }
  // Waits until `count` documents have arrived or `timeout` passes, and hands over the first
  // `count` of them (fewer after a time-out), in the order of arrival; later ones stay.
  std::vector<std::string> TakeDocuments(std::size_t count,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  void Serve();

  int listener_ = -1;
  int stopRead_ = -1;
  int stopWrite_ = -1;
  int port_ = 0;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<std::string> documents_;
  std::thread server_;
};

}  // namespace kvt::test
