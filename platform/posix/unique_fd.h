// One owner for a descriptor: closed when the owner ends. Internal to platform/posix.
#pragma once

#include <unistd.h>

#include <utility>

namespace plat::detail {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  // The moved-from owner is left at -1, so exactly one of the two ever closes the descriptor.
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      // The descriptor held now is closed before the other's is taken; the self-check keeps a
      // self-move from closing the descriptor it would then keep.
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing: the caller must close the returned descriptor.
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    // Any negative value means no descriptor, so a default or released owner closes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace plat::detail
