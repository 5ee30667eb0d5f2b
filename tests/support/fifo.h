// Scaffolding for tests that start real processes: a FIFO on which children report, read with a
// time-out as a safety net, and checks on the test process's own children and descriptors.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kvt::test {

// Waits until `fd` has bytes or `deadline` passes, and appends one read's worth to `pending`.
// False on the time-out or a failed wait; an interrupted wait is tried again.
bool ReadMoreBefore(int fd, std::string* pending, std::chrono::steady_clock::time_point deadline);

// A FIFO in a fresh temporary folder, removed with the object and all it holds. Children open Path() for writing
// and write one report each: a little-endian 32-bit length, then that many bytes of fields,
// each ended by a NUL. The FIFO is held open for writing here too, so that one child ending
// never looks like the end of all reports.
class ReportFifo {
 public:
  ReportFifo();
  ~ReportFifo();
  ReportFifo(const ReportFifo&) = delete;
  ReportFifo& operator=(const ReportFifo&) = delete;

  const std::string& Path() const { return path_; }
  const std::string& Folder() const { return folder_; }

  // The fields of the next report; nullopt when none arrives within the time-out.
  std::optional<std::vector<std::string>> NextReport(int timeoutMs = 10000);

 private:
  std::string folder_;
  std::string path_;
  int readFd_ = -1;
  int writeFd_ = -1;
  std::string pending_;
};

// True when the test process has no child left to reap (no zombie, nothing running).
bool HasNoChildren();

// A descriptor of the test process that would be inherited by a child started with a plain
// fork and exec (it lacks close-on-exec); closed with the object.
class InheritableDescriptor {
 public:
  InheritableDescriptor();
  ~InheritableDescriptor();
  InheritableDescriptor(const InheritableDescriptor&) = delete;
  InheritableDescriptor& operator=(const InheritableDescriptor&) = delete;
  int Number() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace kvt::test
