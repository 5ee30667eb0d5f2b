// Test scaffolding for the channel's real outputs: a private kernel-object folder for this
// test process (so that the spool mutex of other test programs never shows up here), a
// scratch folder, and environment settings. Uses POSIX directly.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kvt::output::testing {

// Points KVT_OBJECT_DIR at a fresh folder of this process, once; removed when it exits.
inline void UsePrivateObjectFolder() {
  static const bool done = [] {
    char pattern[] = "/dev/shm/kvt-output-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) {
      ADD_FAILURE() << "no folder for test objects";
      return false;
    }
    setenv("KVT_OBJECT_DIR", made, 1);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(std::getenv("KVT_OBJECT_DIR"), ignored);
    });
    return true;
  }();
  (void)done;
}

// A fresh folder, removed with everything in it when the object goes.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvt-output-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "no scratch folder";
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void SetEnvironment(const char* name, const std::string& value) {
  setenv(name, value.c_str(), 1);
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline void WriteTextFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace kvt::output::testing
