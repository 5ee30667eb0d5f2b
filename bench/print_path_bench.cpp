// The whole print path against a plain copy, side by side in one run: each iteration submits
// one job with kvtsubmit (1 page per sheet, one copy) to the replay server, whose despooler
// hands every page through the job-control module kvtjc and the output channel into a file,
// once with the pages copied into the spool folder and once handed over with --consume (fresh
// copies made outside the timing); the baseline is `cat` of the same page files into a file.
// All run as processes, so the times are wall-clock times. Then the cost per page of long jobs
// (1,000 and 10,000 pages of 4 KiB, 2 per sheet, reverse order, 2 collated copies) and the
// server's resident memory before and after the long job. The same run measures, with
// replay_wakeup_bench.cpp linked in, the delay from a sheet's end-of-sheet byte to its page at
// the job-control module. At the end it prints the ratios, the costs and the delay's p50 and p99.
//
// Everything runs in a private sandbox (object namespace, system and spool folders), so a
// server of the machine's own jobs is never used.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "frontend/processes.h"
#include "server_memory.h"

namespace {

namespace fs = std::filesystem;

const std::string kBin = KVT_BIN_DIR;
constexpr std::size_t kPageHeaderSize = 372;
constexpr std::size_t kJobBytes = 16u << 20;  // page data per job, whatever the page size
constexpr std::size_t kLongJobPageSize = 4096;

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
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (kBin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    MakeSettings(Settings(), {});
    MakeSettings(LongJobSettings(),
                 {"--pages-per-sheet", "2", "--reverse", "--copies", "2", "--collate"});
  }
  ~Sandbox() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::string Settings() const { return (root_ / "settings").string(); }
  std::string LongJobSettings() const { return (root_ / "settings-long").string(); }
  std::string Output() const { return (root_ / "out.prn").string(); }
  std::string ObjectDir() const { return (root_ / "objects").string(); }

  // `count` page files with `dataSize` bytes after their header, made once.
  const std::vector<std::string>& Pages(std::size_t dataSize, std::size_t count) {
    std::vector<std::string>& pages = pages_[{dataSize, count}];
    if (!pages.empty()) return pages;
    std::string bytes(kPageHeaderSize + dataSize, '\0');
    for (std::size_t i = kPageHeaderSize; i < bytes.size(); ++i) {
      bytes[i] = static_cast<char>('a' + i % 23);
    }
    const fs::path folder = root_ / "pages" / (std::to_string(dataSize) + "x" + std::to_string(count));
    fs::create_directories(folder);
    for (std::size_t page = 0; page < count; ++page) {
      const fs::path path = folder / std::to_string(page);
      std::ofstream(path, std::ios::binary) << bytes;
      pages.push_back(path.string());
    }
    return pages;
  }
  const std::vector<std::string>& Pages(std::size_t dataSize) {
    return Pages(dataSize, kJobBytes / dataSize);
  }

  std::vector<std::string> JobArguments(const std::string& settings,
                                        const std::vector<std::string>& pages) const {
    std::vector<std::string> arguments = {"--ini", kBin + "/driver.ini", "--spool",
                                          (root_ / "spool").string(), "--output", Output(),
                                          settings};
    arguments.insert(arguments.end(), pages.begin(), pages.end());
    return arguments;
  }
  std::vector<std::string> JobArguments(std::size_t dataSize) {
    return JobArguments(Settings(), Pages(dataSize));
  }

  // A job whose pieces are fresh copies for kvtsubmit --consume to take.
  std::vector<std::string> ConsumedJobArguments(std::size_t dataSize) {
    const fs::path folder = root_ / "consumed";
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path settings = folder / "settings";
    fs::copy_file(Settings(), settings);
    std::vector<std::string> pages;
    for (const std::string& page : Pages(dataSize)) {
      pages.push_back((folder / fs::path(page).filename()).string());
      fs::copy_file(page, pages.back());
    }
    std::vector<std::string> arguments = JobArguments(settings.string(), pages);
    arguments.insert(arguments.begin(), "--consume");
    return arguments;
  }

 private:
  void MakeSettings(const std::string& path, const std::vector<std::string>& options) {
    std::vector<std::string> arguments = {"--make-settings", path, "--ini", kBin + "/driver.ini"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    kvt::test::Child make(kBin + "/kvtsubmit", arguments);
    if (make.Wait() != 0) std::fprintf(stderr, "cannot make settings: %s", make.ErrorOutput().c_str());
  }

  fs::path root_;
  std::map<std::pair<std::size_t, std::size_t>, std::vector<std::string>> pages_;
};

// The server's memory before and after the 10,000-page job.
std::optional<kvt::bench::ServerMemory> memoryBefore;
std::optional<kvt::bench::ServerMemory> memoryAfter;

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
  const bool consume = state.range(1) != 0;
  Sandbox& sandbox = TheSandbox();
  // One job first, so that the server runs before the timing starts.
  if (!Run(state, kBin + "/kvtsubmit", sandbox.JobArguments(dataSize))) return;
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<std::string> arguments =
        consume ? sandbox.ConsumedJobArguments(dataSize) : sandbox.JobArguments(dataSize);
    state.ResumeTiming();
    if (!Run(state, kBin + "/kvtsubmit", arguments)) return;
  }
  SetBytes(state, dataSize);
}

// A long job: `pages` pages of 4 KiB, 2 per sheet, reverse order, 2 collated copies.
void BM_LongJob(benchmark::State& state) {
  const auto pages = static_cast<std::size_t>(state.range(0));
  Sandbox& sandbox = TheSandbox();
  const std::vector<std::string> arguments =
      sandbox.JobArguments(sandbox.LongJobSettings(), sandbox.Pages(kLongJobPageSize, pages));
  if (!Run(state, kBin + "/kvtsubmit", sandbox.JobArguments(100 << 10))) return;  // warm
  const bool longest = pages >= 10000;
  if (longest) memoryBefore = kvt::bench::ReadServerMemory(sandbox.ObjectDir());
  for (auto _ : state) {
    if (!Run(state, kBin + "/kvtsubmit", arguments)) return;
  }
  if (longest) memoryAfter = kvt::bench::ReadServerMemory(sandbox.ObjectDir());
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

BENCHMARK(BM_PrintJob)->ArgsProduct({{1 << 20, 100 << 10}, {0, 1}})->Iterations(8)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongJob)->Arg(1000)->Arg(10000)->Iterations(1)->UseRealTime()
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
    for (const auto& [size, label, goal] : std::vector<std::tuple<int, const char*, double>>{
             {1 << 20, "1 MiB", 0.75}, {100 << 10, "100 KiB", 0.5}}) {
      const std::string arg = std::to_string(size);
      const double cat = Time("BM_CatPages/" + arg + "/iterations:8/real_time");
      for (const auto& [consume, how] :
           std::vector<std::pair<const char*, const char*>>{{"0", "copied"}, {"1", "--consume"}}) {
        const double job =
            Time("BM_PrintJob/" + arg + "/" + consume + "/iterations:8/real_time");
        if (job <= 0 || cat <= 0) continue;
        std::printf("  %-8s pages, %-9s: job %8.1f ms, cat %7.1f ms, throughput ratio job/cat "
                    "%.2f (goal %.2f: %s)\n",
                    label, how, job, cat, cat / job, goal, cat / job >= goal ? "met" : "NOT met");
      }
    }
    const double thousand = Time("BM_LongJob/1000/iterations:1/real_time");
    const double tenThousand = Time("BM_LongJob/10000/iterations:1/real_time");
    if (thousand > 0 && tenThousand > 0) {
      std::printf("  long jobs (4 KiB pages, 2 per sheet, reverse, 2 collated copies): 1,000 pages "
                  "%.0f ms (%.3f ms a page), 10,000 pages %.0f ms (%.3f ms a page); 10,000 / 1,000 "
                  "= %.1f (goal <= 11: %s)\n",
                  thousand, thousand / 1000, tenThousand, tenThousand / 10000,
                  tenThousand / thousand, tenThousand <= 11 * thousand ? "met" : "NOT met");
    }
    if (memoryBefore && memoryAfter) {
      std::printf("  server resident memory: %.1f MiB before the 10,000-page job, %.1f MiB after "
                  "(peak %.1f MiB)\n",
                  memoryBefore->residentMiB, memoryAfter->residentMiB, memoryAfter->peakMiB);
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
