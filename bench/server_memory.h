// The memory of the replay server that serves a benchmark's object namespace, read from /proc:
// the benchmarks start the server through kvtsubmit, detached, so they find it by its name and
// the namespace in its environment.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace kvt::bench {

struct ServerMemory {
  double residentMiB = 0;  // now
  double peakMiB = 0;      // the most it has been resident
};

inline std::optional<ServerMemory> ReadServerMemory(const std::string& objectDir) {
  namespace fs = std::filesystem;
  const std::string wanted = "KVT_OBJECT_DIR=" + objectDir;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
    const fs::path folder = entry.path();
    std::string name;
    std::getline(std::ifstream(folder / "comm"), name);
    if (name != "kvcreplay.exe" && name != "kvtreplay") continue;
    std::ifstream environment(folder / "environ", std::ios::binary);
    const std::string variables((std::istreambuf_iterator<char>(environment)), {});
    if (variables.find(wanted + '\0') == std::string::npos) continue;
    ServerMemory memory;
    std::ifstream status(folder / "status");
    for (std::string line; std::getline(status, line);) {
      const auto kib = [&line] { return std::stod(line.substr(line.find(':') + 1)) / 1024; };
      if (line.rfind("VmRSS:", 0) == 0) memory.residentMiB = kib();
      if (line.rfind("VmHWM:", 0) == 0) memory.peakMiB = kib();
    }
    return memory;
  }
  return std::nullopt;
}

}  // namespace kvt::bench
