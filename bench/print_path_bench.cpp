// The whole print path against a plain copy, side by side in one run: each iteration submits
// one job with kvtsubmit (1 page per sheet, one copy) to the replay server, whose despooler
// hands every page through the job-control module kvtjc and the output channel into a file;
// the baseline is `cat` of the same page files into a file. Both run as processes, so the
// times are wall-clock times. The same run measures, with replay_wakeup_bench.cpp linked in,
// the delay from a sheet's end-of-sheet byte to its page at the job-control module. At the end
// it prints the throughput ratios and the delay's p50 and p99.
//
// Everything runs in a private sandbox (object namespace, system and spool folders), so a
// server of the machine's own jobs is never used.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "frontend/processes.h"

namespace {

namespace fs = std::filesystem;

const std::string kBin = KVT_BIN_DIR;
constexpr std::size_t kPageHeaderSize = 372;
constexpr std::size_t kJobBytes = 16u << 20;  // page data per job, whatever the page size

class Sandbox {
 public:
  Sandbox() {
    root_ = fs::temp_directory_path() / ("kvt-print-path-bench-" + std::to_string(std::random_device{}()));
    for (const char* folder : {"objects", "system", "spool", "pages"}) {
      fs::create_directories(root_ / folder);
      // The object namespace must be the user's alone.
      fs::permissions(root_ / folder, fs::perms::owner_all, fs::perm_options::replace);
    }
    ::setenv("KVT_OBJECT_DIR", (root_ / "objects").c_str(), 1);
    ::setenv("KVT_SYSTEM_FOLDER", (root_ / "system").c_str(), 1);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (kBin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    kvt::test::Child make(kBin + "/kvtsubmit",
                          {"--make-settings", Settings(), "--ini", kBin + "/driver.ini"});
    if (make.Wait() != 0) std::fprintf(stderr, "cannot make settings: %s", make.ErrorOutput().c_str());
  }
  ~Sandbox() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::string Settings() const { return (root_ / "settings").string(); }
  std::string Output() const { return (root_ / "out.prn").string(); }

  // The page files of a job with pages of `dataSize` bytes after their header, made once.
  const std::vector<std::string>& Pages(std::size_t dataSize) {
    std::vector<std::string>& pages = pages_[dataSize];
    if (!pages.empty()) return pages;
    std::string bytes(kPageHeaderSize + dataSize, '\0');
    for (std::size_t i = kPageHeaderSize; i < bytes.size(); ++i) {
      bytes[i] = static_cast<char>('a' + i % 23);
    }
    for (std::size_t page = 0; page < kJobBytes / dataSize; ++page) {
      const fs::path path =
          root_ / "pages" / (std::to_string(dataSize) + "-" + std::to_string(page));
      std::ofstream(path, std::ios::binary) << bytes;
      pages.push_back(path.string());
    }
    return pages;
  }

  std::vector<std::string> JobArguments(std::size_t dataSize) {
    std::vector<std::string> arguments = {"--ini", kBin + "/driver.ini", "--spool",
                                          (root_ / "spool").string(), "--output", Output(),
                                          Settings()};
    const std::vector<std::string>& pages = Pages(dataSize);
    arguments.insert(arguments.end(), pages.begin(), pages.end());
    return arguments;
  }

 private:
  fs::path root_;
  std::map<std::size_t, std::vector<std::string>> pages_;
};

Sandbox& TheSandbox() {
  static Sandbox sandbox;
  return sandbox;
}

bool Run(benchmark::State& state, const std::string& program,
         const std::vector<std::string>& arguments) {
  kvt::test::Child child(program, arguments);
  if (child.Wait() == 0) return true;
  state.SkipWithError((program + " failed: " + child.ErrorOutput()).c_str());
  return false;
}

void SetBytes(benchmark::State& state, std::size_t dataSize) {
  const std::size_t pages = kJobBytes / dataSize;
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(pages * (kPageHeaderSize + dataSize)));
}

void BM_PrintJob(benchmark::State& state) {
  const std::size_t dataSize = static_cast<std::size_t>(state.range(0));
  const std::vector<std::string> arguments = TheSandbox().JobArguments(dataSize);
  // One job first, so that the server runs before the timing starts.
  if (!Run(state, kBin + "/kvtsubmit", arguments)) return;
  for (auto _ : state) {
    if (!Run(state, kBin + "/kvtsubmit", arguments)) return;
  }
  SetBytes(state, dataSize);
}

void BM_CatPages(benchmark::State& state) {
  const std::size_t dataSize = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> arguments = {"-c", "exec cat \"$@\" > \"$0\"", TheSandbox().Output()};
  const std::vector<std::string>& pages = TheSandbox().Pages(dataSize);
  arguments.insert(arguments.end(), pages.begin(), pages.end());
  for (auto _ : state) {
    if (!Run(state, "/bin/sh", arguments)) return;
  }
  SetBytes(state, dataSize);
}

BENCHMARK(BM_PrintJob)->Arg(1 << 20)->Arg(100 << 10)->Iterations(8)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatPages)->Arg(1 << 20)->Arg(100 << 10)->Iterations(8)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Keeps the wall time per iteration of every run (the median with repetitions) and the delay
// counters of the wake-up benchmark, and prints them side by side at the end.
class PathReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Iteration || median) {
        const std::string name = run.run_name.str();
        if (median || !times_.count(name)) times_[name] = run.GetAdjustedRealTime();
        for (const char* counter : {"p50_us", "p99_us"}) {
          if (const auto found = run.counters.find(counter); found != run.counters.end()) {
            delays_[counter] = found->second.value;
          }
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintSummary() const {
    std::printf("\nthe whole path (kvtsubmit -> server -> despooler -> kvtjc -> channel -> file),"
                " %zu MiB of pages per job\n", kJobBytes >> 20);
    for (const auto& [size, label] :
         std::vector<std::pair<int, const char*>>{{1 << 20, "1 MiB"}, {100 << 10, "100 KiB"}}) {
      const double job = Time("BM_PrintJob/" + std::to_string(size) + "/iterations:8/real_time");
      const double cat = Time("BM_CatPages/" + std::to_string(size) + "/iterations:8/real_time");
      if (job <= 0 || cat <= 0) continue;
      std::printf("  %-8s pages: job %8.1f ms, cat %7.1f ms, throughput ratio job/cat %.2f\n",
                  label, job, cat, cat / job);
    }
    if (delays_.size() == 2) {
      std::printf("  end-of-sheet byte to the job-control module: p50 %.3f ms, p99 %.3f ms\n",
                  delays_.at("p50_us") / 1000, delays_.at("p99_us") / 1000);
    }
  }

 private:
  double Time(const std::string& name) const {
    const auto found = times_.find(name);
    return found == times_.end() ? 0 : found->second;
  }

  std::map<std::string, double> times_;
  std::map<std::string, double> delays_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  PathReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
