// The output channel side by side with the C library's buffered output and with write(2):
// single bytes, small writes, 1 MiB blocks and one formatted job-language line. The channel is
// called through its table, as job-control modules call it, and writes under the real spool
// mutex to a real output. At the end the ratios of each pair are printed (above 1: the
// channel is faster).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kvt/output_channel.h"
#include "platform/files.h"
#include "platform/sync.h"

namespace {

constexpr int kBytesPerRound = 4096;
constexpr int kWritesPerRound = 64;
constexpr std::size_t kBlockSize = 1u << 20;
constexpr const char* kSink = "/dev/null";

// The job-language line both formatters produce, with the same values.
// (%ul: 32-bit unsigned; a 2-byte %u would take half of an argument slot.)
constexpr const char* kLineFormat = "@JOB SET RESOLUTION=%ul COPIES=%ul PAPER=%s OFFSET=%T\r\n";
constexpr std::uint32_t kResolution = 1200;
constexpr std::uint32_t kCopies = 3;
constexpr const char* kPaper = "A4";
constexpr std::int32_t kOffsetThousandths = 2540;

std::filesystem::path BlockFile() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("kvt-output-bench-" + std::to_string(getpid()));
  return path;
}

// A channel on a file opened through the platform, with the spool mutex that the replay
// server would have created.
class ChannelOnFile {
 public:
  explicit ChannelOnFile(const char* path) {
    mutex_ = plat::CreateMutex(OUTPUT_SPOOL_MUTEX_NAME, false);
    file_ = plat::OpenFile(path, plat::kGenericWrite, plat::kShareRead | plat::kShareWrite,
                           plat::Disposition::OpenAlways);
    OutputRequest request{};
    request.requestFlags = OUTPUT_REQUEST_FILE;
    request.targetHandle = file_;
    if (file_ == plat::kInvalidHandle || KVOUTStartPrinter(&request, &channel_) != 1) {
      std::fprintf(stderr, "cannot open a channel on %s\n", path);
      std::exit(1);
    }
  }
  ~ChannelOnFile() {
    channel_->table.outClose(channel_);
    plat::CloseHandle(file_);
    plat::CloseHandle(mutex_);
  }
  ChannelOnFile(const ChannelOnFile&) = delete;
  ChannelOnFile& operator=(const ChannelOnFile&) = delete;

  OutputChannel* channel() const { return channel_; }
  plat::Handle file() const { return file_; }

 private:
  plat::Handle mutex_ = plat::kNoHandle;
  plat::Handle file_ = plat::kInvalidHandle;
  OutputChannel* channel_ = nullptr;
};

// A stdio stream on the sink with a 4096-byte buffer, as the channel has.
class Stream {
 public:
  Stream() : file_(std::fopen(kSink, "wb")) {
    if (file_ == nullptr || std::setvbuf(file_, buffer_, _IOFBF, sizeof buffer_) != 0) {
      std::exit(1);
    }
  }
  ~Stream() { std::fclose(file_); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  FILE* get() const { return file_; }

 private:
  FILE* file_;
  char buffer_[4096];
};

// Single bytes.

void Byte_OutWriteByte(benchmark::State& state) {
  ChannelOnFile output(kSink);
  OutputChannel* const channel = output.channel();
  for (auto _ : state) {
    for (int i = 0; i < kBytesPerRound; ++i) channel->table.outWriteByte(channel, i);
  }
  state.SetBytesProcessed(state.iterations() * kBytesPerRound);
}

void Byte_fputc(benchmark::State& state) {
  Stream stream;
  for (auto _ : state) {
    for (int i = 0; i < kBytesPerRound; ++i) std::fputc(i & 0xFF, stream.get());
  }
  state.SetBytesProcessed(state.iterations() * kBytesPerRound);
}

void Byte_putc_unlocked(benchmark::State& state) {
  Stream stream;
  for (auto _ : state) {
    for (int i = 0; i < kBytesPerRound; ++i) putc_unlocked(i & 0xFF, stream.get());
  }
  state.SetBytesProcessed(state.iterations() * kBytesPerRound);
}

// Small writes of state.range(0) bytes.

void Small_OutWrite(benchmark::State& state) {
  ChannelOnFile output(kSink);
  OutputChannel* const channel = output.channel();
  const std::string bytes(static_cast<std::size_t>(state.range(0)), 'w');
  const auto count = static_cast<std::uint32_t>(bytes.size());
  for (auto _ : state) {
    for (int i = 0; i < kWritesPerRound; ++i) channel->table.outWrite(channel, bytes.data(), count);
  }
  state.SetBytesProcessed(state.iterations() * kWritesPerRound * state.range(0));
}

void Small_fwrite_unlocked(benchmark::State& state) {
  Stream stream;
  const std::string bytes(static_cast<std::size_t>(state.range(0)), 'w');
  for (auto _ : state) {
    for (int i = 0; i < kWritesPerRound; ++i) {
      fwrite_unlocked(bytes.data(), 1, bytes.size(), stream.get());
    }
  }
  state.SetBytesProcessed(state.iterations() * kWritesPerRound * state.range(0));
}

// 1 MiB blocks into a regular file, rewound after each block so that it stays 1 MiB.

void Block_OutWrite(benchmark::State& state) {
  ChannelOnFile output(BlockFile().c_str());
  OutputChannel* const channel = output.channel();
  const std::vector<char> block(kBlockSize, 'b');
  for (auto _ : state) {
    channel->table.outWrite(channel, block.data(), kBlockSize);
    plat::SeekFile(output.file(), 0, plat::SeekFrom::Begin, nullptr);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBlockSize));
}

void Block_write(benchmark::State& state) {
  const int fd = ::open(BlockFile().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) std::exit(1);
  const std::vector<char> block(kBlockSize, 'b');
  for (auto _ : state) {
    std::size_t done = 0;
    while (done < kBlockSize) {
      const ssize_t n = ::write(fd, block.data() + done, kBlockSize - done);
      if (n <= 0) std::exit(1);
      done += static_cast<std::size_t>(n);
    }
    ::lseek(fd, 0, SEEK_SET);
  }
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBlockSize));
}

// One formatted line.

void Line_OutPrintf(benchmark::State& state) {
  ChannelOnFile output(kSink);
  OutputChannel* const channel = output.channel();
  for (auto _ : state) {
    channel->table.outPrintf(channel, kLineFormat, kResolution, kCopies, kPaper,
                             kOffsetThousandths);
  }
}

void Line_snprintf_fwrite(benchmark::State& state) {
  Stream stream;
  char line[128];
  for (auto _ : state) {
    // The same text: the thousandths as whole units and hundredths.
    const std::int32_t hundredths = (kOffsetThousandths + 5) / 10;
    const int length = std::snprintf(
        line, sizeof line, "@JOB SET RESOLUTION=%u COPIES=%u PAPER=%s OFFSET=%d.%02d\r\n",
        kResolution, kCopies, kPaper, static_cast<int>(hundredths / 100),
        static_cast<int>(hundredths % 100));
    std::fwrite(line, 1, static_cast<std::size_t>(length), stream.get());
  }
}

BENCHMARK(Byte_OutWriteByte);
BENCHMARK(Byte_fputc);
BENCHMARK(Byte_putc_unlocked);
BENCHMARK(Small_OutWrite)->Arg(64)->Arg(200);
BENCHMARK(Small_fwrite_unlocked)->Arg(64)->Arg(200);
BENCHMARK(Block_OutWrite)->UseRealTime();
BENCHMARK(Block_write)->UseRealTime();
BENCHMARK(Line_OutPrintf);
BENCHMARK(Line_snprintf_fwrite);

// Keeps each run's processor time per iteration for the ratios (wall time suffers most from
// other work on a shared machine); with repetitions, the median counts.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Iteration) {
        times_[run.benchmark_name()].push_back(run.GetAdjustedCPUTime());
      } else if (run.aggregate_name == "median") {
        medians_[run.run_name.str()] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    struct Pair {
      const char* ours;
      const char* baseline;
      const char* goal;
    };
    const Pair pairs[] = {
        {"Byte_OutWriteByte", "Byte_fputc", "at least 4"},
        {"Byte_OutWriteByte", "Byte_putc_unlocked", "-"},
        {"Small_OutWrite/64", "Small_fwrite_unlocked/64", "at least 0.8"},
        {"Small_OutWrite/200", "Small_fwrite_unlocked/200", "at least 0.8"},
        {"Block_OutWrite/real_time", "Block_write/real_time", "at least 0.95"},
        {"Line_OutPrintf", "Line_snprintf_fwrite", "-"},
    };
    std::printf("\nthroughput of the channel / throughput of the baseline (processor time)\n");
    for (const Pair& pair : pairs) {
      const double ours = Median(pair.ours);
      const double baseline = Median(pair.baseline);
      if (ours <= 0 || baseline <= 0) continue;
      std::printf("  %-24s vs %-27s %6.2f   (goal: %s)\n", pair.ours, pair.baseline,
                  baseline / ours, pair.goal);
    }
  }

 private:
  // The median time per iteration of a benchmark; 0 when it did not run.
  double Median(const std::string& name) const {
    if (const auto median = medians_.find(name); median != medians_.end()) return median->second;
    const auto found = times_.find(name);
    if (found == times_.end() || found->second.empty()) return 0;
    std::vector<double> times = found->second;
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  }

  std::map<std::string, std::vector<double>> times_;
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  // The C library skips stdio's locks until a process starts its first thread. The system's
  // processes run several threads, so the baselines are measured as they would run there.
  std::thread([] {}).join();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  std::filesystem::remove(BlockFile());
  return 0;
}
