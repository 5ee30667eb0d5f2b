// Job turnaround as a user meets it: the wall time of one `kvtsubmit` run that prints a small
// job (a settings piece and two 4 KB pages) through the replay server and the sample driver
// (despooler, job-control module kvtjc, output channel) into a file, from the start of the
// process to its exit.
//
// Reported in one run:
//   - the floor: starting and ending `kvtsubmit --help`, which does no job, run in turn with a
//     bare process (`/bin/true`), and the ratio of the two;
//   - warm latency, p50 and p99, with a running server and 1, 6 and 12 clients submitting back
//     to back at once, and the jobs per second through the one server in each case;
//   - cold start: a job submitted when no server runs (each sample in a fresh object namespace,
//     where no server runs), which `kvtsubmit` then starts;
//   - the warm server's resident memory after its first job and after all the warm jobs.
// It reports figures and never fails on time; it exits non-zero only when a job fails or leaves
// files behind in the spool folder.
//
// Everything runs in a private sandbox (object namespaces, system and spool folders), so a
// server of the machine's own jobs is never used.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frontend/processes.h"
#include "server_memory.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kBin = KVT_BIN_DIR;
constexpr std::size_t kPageHeaderSize = 372;
constexpr std::size_t kPageDataSize = 4096;

struct RunSizes {
  int floorRuns = 200;
  int jobsOneClient = 300;
  int jobsEachOfSix = 60;
  int jobsEachOfTwelve = 30;
  int coldSamples = 20;
};

double Milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// The value below which `fraction` of the samples lie (nearest rank).
double Percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
  return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

// The sandbox: the spool and system folders, a settings piece for the sample driver and two
// pages, and object namespaces (a fresh one has no server). Children take the environment of
// this process, so a namespace is chosen by setting KVT_OBJECT_DIR before they start.
class Sandbox {
 public:
  Sandbox() {
    root_ = fs::temp_directory_path() /
            ("kvt-turnaround-bench-" + std::to_string(std::random_device{}()));
    for (const char* folder : {"system", "spool", "out"}) MakePrivateFolder(root_ / folder);
    ::setenv("KVT_SYSTEM_FOLDER", (root_ / "system").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (kBin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    UseNewNamespace();
    for (const char* page : {"page1", "page2"}) {
      std::string bytes(kPageHeaderSize + kPageDataSize, '\0');
      for (std::size_t i = kPageHeaderSize; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(page[4] + i % 29);
      }
      std::ofstream(root_ / page, std::ios::binary) << bytes;
    }
    kvt::test::Child make(kBin + "/kvtsubmit", {"--make-settings", (root_ / "settings").string(),
                                                "--ini", kBin + "/driver.ini"});
    if (make.Wait() != 0) throw std::runtime_error("cannot make settings: " + make.ErrorOutput());
  }

  ~Sandbox() {
    // The servers end by themselves once idle; a namespace is empty once its server has gone.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    for (const fs::path& space : namespaces_) {
      std::error_code error;
      while (Clock::now() < deadline && !fs::is_empty(space, error) && !error) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  const std::string& Namespace() const { return namespaces_.back().native(); }

  void UseNewNamespace() {
    namespaces_.push_back(root_ / ("objects-" + std::to_string(namespaces_.size())));
    MakePrivateFolder(namespaces_.back());
    ::setenv("KVT_OBJECT_DIR", namespaces_.back().c_str(), 1);
  }

  std::vector<std::string> JobArguments(int client) const {
    return {"--ini",    kBin + "/driver.ini",
            "--spool",  (root_ / "spool").string(),
            "--output", (root_ / "out" / ("client" + std::to_string(client) + ".prn")).string(),
            (root_ / "settings").string(), (root_ / "page1").string(),
            (root_ / "page2").string()};
  }

  bool SpoolFolderEmpty() const { return fs::is_empty(root_ / "spool"); }

 private:
  static void MakePrivateFolder(const fs::path& folder) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  }

  fs::path root_;
  std::vector<fs::path> namespaces_;
};

// Runs `program` with `arguments` and returns its wall time in milliseconds; throws with the
// program's own words when it fails.
double TimedRun(const std::string& program, const std::vector<std::string>& arguments) {
  const Clock::time_point start = Clock::now();
  kvt::test::Child child(program, arguments);
  const std::optional<int> status = child.Wait();
  const double elapsed = Milliseconds(Clock::now() - start);
  if (status != 0) throw std::runtime_error(program + " failed: " + child.ErrorOutput());
  return elapsed;
}

double TimedSubmit(const std::vector<std::string>& arguments) {
  return TimedRun(kBin + "/kvtsubmit", arguments);
}

struct LoadFigures {
  std::vector<double> latencies;
  double jobsPerSecond = 0;
};

// `clients` clients at once, each submitting `jobsEach` jobs back to back to the warm server.
LoadFigures UnderLoad(const Sandbox& sandbox, int clients, int jobsEach) {
  LoadFigures figures;
  std::mutex lock;
  std::optional<std::string> failure;
  std::vector<std::thread> threads;
  const Clock::time_point start = Clock::now();
  for (int client = 0; client < clients; ++client) {
    threads.emplace_back([&, client] {
      std::vector<double> own;
      try {
        const std::vector<std::string> arguments = sandbox.JobArguments(client);
        for (int job = 0; job < jobsEach; ++job) own.push_back(TimedSubmit(arguments));
      } catch (const std::exception& error) {
        std::lock_guard guard(lock);
        failure = error.what();
      }
      std::lock_guard guard(lock);
      figures.latencies.insert(figures.latencies.end(), own.begin(), own.end());
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double seconds = Milliseconds(Clock::now() - start) / 1000.0;
  if (failure) throw std::runtime_error(*failure);
  figures.jobsPerSecond = static_cast<double>(figures.latencies.size()) / seconds;
  return figures;
}

int ParseCount(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 1 || value > 100000) {
    throw std::runtime_error(std::string("not a count: ") + text);
  }
  return static_cast<int>(value);
}

const char* Verdict(bool met) { return met ? "met" : "NOT met"; }

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void PrintRow(const char* name, const std::vector<double>& samples, double floorP50,
              std::optional<double> jobsPerSecond) {
  const double p50 = Percentile(samples, 0.5);
  const double p99 = Percentile(samples, 0.99);
  std::printf("%-30s %6zu %9.2f %9.2f %9.1fx %9.1fx", name, samples.size(), p50, p99,
              p50 / floorP50, p99 / floorP50);
  if (jobsPerSecond) std::printf(" %8.0f", *jobsPerSecond);
  std::printf("\n");
}

int Main(int argc, char** argv) {
  RunSizes sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--quick") {
      sizes = RunSizes{50, 60, 15, 8, 5};
    } else if (argument == "--cold" && i + 1 < argc) {
      sizes.coldSamples = ParseCount(argv[++i]);
    } else if (argument == "--jobs" && i + 1 < argc) {
      const int jobs = ParseCount(argv[++i]);
      sizes.floorRuns = sizes.jobsOneClient = jobs;
      sizes.jobsEachOfSix = std::max(1, jobs / 6);
      sizes.jobsEachOfTwelve = std::max(1, jobs / 12);
    } else {
      std::fprintf(stderr, "usage: turnaround_bench [--jobs N] [--cold N] [--quick]\n");
      return 2;
    }
  }

  Sandbox sandbox;
  const std::string loadBefore = LoadAverage();
  // In turn, so that both meet the same machine.
  std::vector<double> floor;
  std::vector<double> bare;
  for (int i = 0; i < sizes.floorRuns; ++i) {
    bare.push_back(TimedRun("/bin/true", {}));
    floor.push_back(TimedSubmit({"--help"}));
  }
  const double floorP50 = Percentile(floor, 0.5);
  const double bareP50 = Percentile(bare, 0.5);

  TimedSubmit(sandbox.JobArguments(0));  // starts the server: from here on it runs warm
  const std::optional<kvt::bench::ServerMemory> memoryBefore =
      kvt::bench::ReadServerMemory(sandbox.Namespace());
  const LoadFigures one = UnderLoad(sandbox, 1, sizes.jobsOneClient);
  const LoadFigures six = UnderLoad(sandbox, 6, sizes.jobsEachOfSix);
  const LoadFigures twelve = UnderLoad(sandbox, 12, sizes.jobsEachOfTwelve);
  const std::optional<kvt::bench::ServerMemory> memoryAfter =
      kvt::bench::ReadServerMemory(sandbox.Namespace());

  std::vector<double> cold;
  for (int i = 0; i < sizes.coldSamples; ++i) {
    sandbox.UseNewNamespace();
    cold.push_back(TimedSubmit(sandbox.JobArguments(0)));
  }
  const std::string loadAfter = LoadAverage();
  if (!sandbox.SpoolFolderEmpty()) throw std::runtime_error("files were left in the spool folder");

  std::printf("\njob turnaround: kvtsubmit, a settings piece and two 4 KB pages, sample driver, "
              "to a file\n%u CPUs, load average %s before, %s after\n\n",
              std::thread::hardware_concurrency(), loadBefore.c_str(), loadAfter.c_str());
  std::printf("%-30s %6s %9s %9s %10s %10s %8s\n", "case", "runs", "p50 ms", "p99 ms",
              "p50/floor", "p99/floor", "jobs/s");
  PrintRow("bare process: /bin/true", bare, floorP50, std::nullopt);
  PrintRow("floor: kvtsubmit --help", floor, floorP50, std::nullopt);
  PrintRow("warm, 1 client", one.latencies, floorP50, one.jobsPerSecond);
  PrintRow("warm, 6 clients at once", six.latencies, floorP50, six.jobsPerSecond);
  PrintRow("warm, 12 clients at once", twelve.latencies, floorP50, twelve.jobsPerSecond);
  PrintRow("cold start (no server)", cold, floorP50, std::nullopt);

  const double oneP50 = Percentile(one.latencies, 0.5);
  const double oneP99 = Percentile(one.latencies, 0.99);
  const double coldP50 = Percentile(cold, 0.5);
  if (memoryBefore && memoryAfter) {
    std::printf("\nserver resident memory: %.1f MiB after its first job, %.1f MiB after %zu warm "
                "jobs (peak %.1f MiB)\n",
                memoryBefore->residentMiB, memoryAfter->residentMiB,
                one.latencies.size() + six.latencies.size() + twelve.latencies.size(),
                memoryAfter->peakMiB);
  }
  std::printf("\nstart:               kvtsubmit --help <= 3x /bin/true: %.1fx, %s\n",
              floorP50 / bareP50, Verdict(floorP50 <= 3 * bareP50));
  std::printf("goals (one client):  warm p50 <= 3x floor: %.1fx, %s;  warm p99 <= 10x floor: "
              "%.1fx, %s\n",
              oneP50 / floorP50, Verdict(oneP50 <= 3 * floorP50), oneP99 / floorP50,
              Verdict(oneP99 <= 10 * floorP50));
  std::printf("                     cold start < 100 ms: p50 %.1f ms, %s (%.1f ms over a warm "
              "job)\n",
              coldP50, Verdict(coldP50 < 100), coldP50 - oneP50);
  std::printf("six clients:         >= 150 jobs/s: %.0f, %s (aim 300)\n", six.jobsPerSecond,
              Verdict(six.jobsPerSecond >= 150));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "turnaround_bench: %s\n", error.what());
    return 1;
  }
}
