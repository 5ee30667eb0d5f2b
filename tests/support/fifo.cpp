// The report FIFO and the child and descriptor checks used by process tests.
#include "support/fifo.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace kvt::test {

ReportFifo::ReportFifo() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kvt-fifo-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  path_ = folder_ + "/report";
  if (mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  // The read end first, without blocking; then a write end of our own keeps it from seeing
  // the end of the stream between children.
  readFd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (readFd_ < 0) throw std::runtime_error("open fifo for reading failed");
  writeFd_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writeFd_ < 0) throw std::runtime_error("open fifo for writing failed");
}

ReportFifo::~ReportFifo() {
  if (writeFd_ >= 0) close(writeFd_);
  if (readFd_ >= 0) close(readFd_);
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);  // with whatever the test put beside the FIFO
}

std::optional<std::vector<std::string>> ReportFifo::NextReport(int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (pending_.size() >= 4) {
      std::uint32_t length = 0;
      for (int i = 3; i >= 0; --i) length = length << 8 | static_cast<unsigned char>(pending_[i]);
      if (pending_.size() - 4 >= length) {
        const std::string body = pending_.substr(4, length);
        pending_.erase(0, 4 + std::size_t{length});
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (std::size_t end = body.find('\0'); end != std::string::npos;
             end = body.find('\0', start)) {
          fields.push_back(body.substr(start, end - start));
          start = end + 1;
        }
        return fields;
      }
    }
    if (!ReadMoreBefore(readFd_, &pending_, deadline)) return std::nullopt;
  }
}

bool ReadMoreBefore(int fd, std::string* pending,
                    std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    char chunk[4096];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got > 0) pending->append(chunk, static_cast<std::size_t>(got));
    return true;
  }
}

bool HasNoChildren() {
  int status = 0;
  return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

InheritableDescriptor::InheritableDescriptor() {
  fd_ = open("/dev/null", O_RDONLY);
  if (fd_ < 0) throw std::runtime_error("open /dev/null failed");
}

InheritableDescriptor::~InheritableDescriptor() { close(fd_); }

}  // namespace kvt::test
