// An open file of this implementation: its descriptor and what the open allows. Internal to
// platform/posix; files.cpp creates these, mapping.cpp maps through them.
#pragma once

#include "handle_table.h"

namespace plat::detail {

class FileObject : public KernelObject {
 public:
  FileObject(int fd, bool canRead, bool canWrite, bool isRegular)
      : fd_(fd), canRead_(canRead), canWrite_(canWrite), isRegular_(isRegular) {}
  // Closes the descriptor; the kernel then drops the open's share-mode locks, unless a
  // mapping still holds a duplicate of it.
  ~FileObject() override;

  int fd() const { return fd_; }
  bool canRead() const { return canRead_; }
  bool canWrite() const { return canWrite_; }
  bool isRegular() const { return isRegular_; }

 private:
  int fd_;
  bool canRead_;
  bool canWrite_;
  bool isRegular_;  // devices and pipes take no share-mode locks and read what is there
};

}  // namespace plat::detail
