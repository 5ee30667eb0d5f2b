// An open file of this implementation: its descriptor and what the open allows. Internal to
// platform/posix; files.cpp creates these, mapping.cpp maps through them.
#pragma once

#include <cstdint>

#include "handle_table.h"

namespace plat::detail {

class FileObject : public KernelObject {
 public:
  FileObject(int fd, bool canRead, bool canWrite, bool isRegular)
      : fd_(fd), canRead_(canRead), canWrite_(canWrite), isRegular_(isRegular) {}
  // Drops the open's share-mode locks, then closes the descriptor. Mappings made from the file
  // hold the object, so this runs when the last of its handle and its mappings ends. The
  // locks are dropped explicitly because a child forked meanwhile holds the descriptor until
  // it execs, and with it the locks, which would refuse a deletion in that window.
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

// What a write to a full pipe, FIFO or device does: wait for room (at most the stall limit), or
// end with the count taken so far.
enum class WhenFull { WaitForRoom, Return };

// WriteFile's work on an open file: *done gets the count taken; false with LastError() set.
bool WriteOpenFile(const FileObject& file, const void* bytes, std::uint32_t count,
                   std::uint32_t* done, WhenFull whenFull);

}  // namespace plat::detail
