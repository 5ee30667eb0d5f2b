// Test scaffolding for the bridge and front-end tests: a scratch folder of the test's own with
// a private namespace for named kernel objects (KVT_OBJECT_DIR), so that tests running side by
// side never meet each other's servers, and a folder put first on PATH for stand-in programs.
// Uses POSIX directly, as test scaffolding may.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace kvt::test {

class ScratchSpace {
 public:
  ScratchSpace() {
    folder_ = MakeTempFolder(BaseFolder());
    std::string objectBase = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : folder_;
    objects_ = MakeTempFolder(objectBase);
    programs_ = folder_ + "/programs";
    std::filesystem::create_directory(programs_);
    Remember("KVT_OBJECT_DIR");
    Remember("PATH");
    ::setenv("KVT_OBJECT_DIR", objects_.c_str(), 1);
    const char* path = std::getenv("PATH");
    std::string newPath = programs_ + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    ::setenv("PATH", newPath.c_str(), 1);
  }

  ~ScratchSpace() {
    // Latest first, so that a variable set twice gets its first value back.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      const auto& [name, value] = *it;
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    std::filesystem::remove_all(objects_, ignored);
  }

  ScratchSpace(const ScratchSpace&) = delete;
  ScratchSpace& operator=(const ScratchSpace&) = delete;

  const std::string& Folder() const { return folder_; }
  std::string Path(const std::string& name) const { return folder_ + "/" + name; }
  // The folder put first on PATH.
  const std::string& ProgramsFolder() const { return programs_; }

  // Sets (or, with nullopt, removes) an environment variable until the space ends.
  void SetVariable(const std::string& name, const std::optional<std::string>& value) {
    Remember(name);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  // Makes `program` answer to `name` on PATH.
  void InstallProgram(const std::string& name, const std::string& program) const {
    std::filesystem::create_symlink(program, programs_ + "/" + name);
  }
  // Installs a shell script under `name` on PATH.
  void InstallScript(const std::string& name, const std::string& body) const {
    std::string path = programs_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }

 private:
  static std::string BaseFolder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  static std::string MakeTempFolder(const std::string& base) {
    std::string pattern = base + "/kvt-scratch-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) std::abort();
    return buffer.data();
  }
  void Remember(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }

  std::string folder_;
  std::string objects_;
  std::string programs_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline std::vector<unsigned char> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace kvt::test
