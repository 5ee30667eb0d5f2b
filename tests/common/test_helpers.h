// Scaffolding for the common and despooler tests: temporary folders with fixture files, a FIFO
// on which the message program reports the items it received (one per line), a way to run a
// program and collect its exit code and error output, a watch that tells whether a file was
// opened, and scoped environment changes. Uses POSIX directly; it stands outside the system.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kvt::test {

// A fresh folder under the temp folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& Path() const { return path_; }  // host path, without trailing '/'
  // Writes a file (creating its folders) and returns its host path.
  std::string Write(const std::string& relative, const std::string& content) const;

 private:
  std::string path_;
};

// Reads the contents of a host file; nullopt when it cannot be read.
std::optional<std::string> ReadHostFile(const std::string& path);

// A FIFO that children write lines to. It is held open for writing here too, so that one
// child closing it never ends the stream for the next.
class LineFifo {
 public:
  explicit LineFifo(const std::string& path);
  ~LineFifo();
  LineFifo(const LineFifo&) = delete;
  LineFifo& operator=(const LineFifo&) = delete;

  const std::string& Path() const { return path_; }
  // The next `count` lines, without their line feeds. The time-out is only a safety net for a
  // child that never comes: nullopt then.
  std::optional<std::vector<std::string>> NextLines(std::size_t count, int timeoutMs = 20000);

 private:
  std::string path_;
  int readFd_ = -1;
  int writeFd_ = -1;
  std::string pending_;
};

struct ProgramResult {
  int exitCode = -1;  // -1 when it could not be started or did not exit normally
  std::string errorOutput;
};
// Runs a program with `args` (args[0] is the program's path) and waits for it. Its
// environment is this process's without DISPLAY, WAYLAND_DISPLAY and KVT_MESSAGE_REPORT, plus
// `extraEnvironment` ("NAME=value").
ProgramResult RunProgram(const std::vector<std::string>& args,
                         const std::vector<std::string>& extraEnvironment = {});

// Watches one file for being opened.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& hostPath);
  ~OpenWatch();
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  // True when the file was opened since the watch began or since the last call.
  bool SawOpen();

 private:
  int fd_ = -1;
};

// Sets (or with null removes) an environment variable and restores it at the end of scope.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace kvt::test
