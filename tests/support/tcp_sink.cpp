/*
 * Acts as a network printer on a loopback port the kernel picks. The constructor binds and
 * listens, then runs Serve on its own thread. Serve accepts one connection at a time, reads it
 * until the sender closes, appends the bytes as one document under lock_ and wakes arrived_.
 * TakeDocuments waits on arrived_ and removes documents from the front. The destructor writes a
 * byte into the stop pipe, which every poll in Serve watches, then joins the thread before closing
 * the descriptors.
 */
#include "support/tcp_sink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

namespace kvt::test {

TcpSink::TcpSink() {
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe for the sink";
    // Returning early leaves server_ not joinable, so the destructor only closes what was opened.
    return;
  }
  stopRead_ = stop[0];
  stopWrite_ = stop[1];
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "the sink cannot listen: errno " << errno;
    return;
  }
  port_ = ntohs(address.sin_port);
  // The thread starts last, after port_ and every descriptor it reads are set.
  server_ = std::thread(&TcpSink::Serve, this);
}

TcpSink::~TcpSink() {
  if (server_.joinable()) {
    const char stop = 1;
    // One byte makes stopRead_ readable, waking a poll that waits without a time limit.
    [[maybe_unused]] const ssize_t ignored = ::write(stopWrite_, &stop, 1);
    server_.join();
  }
  for (int fd : {listener_, stopRead_, stopWrite_}) {
    if (fd >= 0) ::close(fd);
  }
}

// Connections are read one after another, as a printer takes one job at a time.
void TcpSink::Serve() {
  for (;;) {
    pollfd waiting[2] = {{listener_, POLLIN, 0}, {stopRead_, POLLIN, 0}};
    if (::poll(waiting, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop is checked before accept, so a pending connection is not taken once stopping.
    if (waiting[1].revents != 0) return;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::string document;
    bool stopped = false;
    for (;;) {
      pollfd reading[2] = {{connection, POLLIN, 0}, {stopRead_, POLLIN, 0}};
      if (::poll(reading, 2, -1) < 0 && errno != EINTR) break;
      if (reading[1].revents != 0) {
        stopped = true;
        break;
      }
      char chunk[65536];
      const ssize_t got = ::read(connection, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      // 0 is the sender's close, which completes the document. A read error also ends it, keeping
      // what arrived.
      if (got <= 0) break;
      document.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(connection);
    // A document cut off by stopping is dropped.
    if (stopped) return;
    {
      std::lock_guard guard(lock_);
      documents_.push_back(std::move(document));
    }
    arrived_.notify_all();
  }
}

std::vector<std::string> TcpSink::TakeDocuments(std::size_t count,
                                                std::chrono::milliseconds timeout) {
  std::unique_lock guard(lock_);
  // The predicate guards against spurious wakeups. After a time-out fewer come back: asking for 3
  // with 2 arrived gives 2.
  arrived_.wait_for(guard, timeout, [&] { return documents_.size() >= count; });
  const auto end = documents_.begin() + static_cast<std::ptrdiff_t>(std::min(count, documents_.size()));
  std::vector<std::string> taken(std::make_move_iterator(documents_.begin()), std::make_move_iterator(end));
  documents_.erase(documents_.begin(), end);
  return taken;
}

}  // namespace kvt::test
