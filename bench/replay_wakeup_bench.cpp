// The delay from a sheet's end-of-sheet byte to its page at the job-control module: the
// caller's side appends a one-page sheet to the page index (under indexLock, then wakes the
// worker, as the despooler's page end does), and a stand-in module notes when the page call
// arrives. The worker is the real one, with real page pieces in a temporary spool folder; the
// output channel is a stand-in, so that only the replay is measured. Reports p50 and p99 of
// the delay next to the worker's longest wait (the poll period).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "despool/page_index_records.h"
#include "despool/replay_worker.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<Clock::rep> pageArrived{0};
plat::Handle pageEvent = plat::kNoHandle;

std::uint32_t OpenSettings(std::uint8_t*, std::uint32_t, OutputChannel*, std::uint32_t,
                           std::uint32_t) {
  return 1;
}
std::uint32_t CloseSettings(std::uint32_t) { return 1; }
std::uint32_t Ordinal3() { return 0; }
std::uint32_t Page(std::uint32_t, const char*, std::uint32_t, std::uint32_t) {
  pageArrived.store(Clock::now().time_since_epoch().count());
  plat::SetEvent(pageEvent);
  return 1;
}

OutputChannel standInChannel{};
std::int32_t CloseChannel(OutputChannel*) { return 1; }
std::int32_t StartChannel(const OutputRequest*, OutputChannel** channel) {
  standInChannel.mode = OUTPUT_MODE_OPEN;
  standInChannel.table.outClose = &CloseChannel;
  *channel = &standInChannel;
  return 1;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  const plat::Handle file = plat::OpenFile(path.c_str(), plat::kGenericWrite, plat::kShareNone,
                                           plat::Disposition::CreateAlways);
  std::uint32_t written = 0;
  plat::WriteFile(file, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written);
  plat::CloseHandle(file);
}

// A job whose worker runs on a spool folder of its own.
class ReplayedJob {
 public:
  ReplayedJob() {
    folder_ = std::filesystem::temp_directory_path() / ("kvt-wakeup-bench-" +
                                                        std::to_string(plat::CurrentThreadId()));
    std::filesystem::create_directories(folder_);
    std::strcpy(job_->spoolFolder, folder_.c_str());
    job_->copies = 1;
    job_->outputHandle = 1;  // the stand-in channel never writes
    job_->jcOpenSettings = &OpenSettings;
    job_->jcCloseSettings = &CloseSettings;
    job_->jcOrdinal3 = &Ordinal3;
    job_->jcPage = &Page;
    job_->startOutput = &StartChannel;
    job_->indexAppended = plat::CreateEvent(nullptr, false, false);
    WriteFile((folder_ / "S").string(), std::string(kvt::kSettingsPieceSize, '\0'));

    const std::string index = (folder_ / "DSP0000.TMP").string();
    job_->indexFile = plat::OpenFile(index.c_str(), plat::kGenericRead | plat::kGenericWrite,
                                     plat::kShareNone, plat::Disposition::CreateAlways);
    std::uint32_t written = 0;
    plat::WriteFile(job_->indexFile, kvt::kPieceSignature, kvt::kSignatureSize, &written);
    job_->workerThread = plat::StartThread(&kvt::IndexReplayWorker, job_.get());
  }

  ~ReplayedJob() {
    Append(std::string(1, static_cast<char>(kvt::kEndOfDocument)));
    plat::Wait(job_->workerThread, plat::kInfinite);
    plat::CloseHandle(job_->workerThread);
    plat::CloseHandle(job_->indexFile);
    plat::CloseHandle(job_->indexAppended);
    std::filesystem::remove_all(folder_);
  }

  // Writes a page piece and appends its one-page sheet; the time of the end-of-sheet byte.
  Clock::time_point AppendSheet(int number) {
    const std::string name = "P" + std::to_string(number);
    std::string header(kvt::kPageHeaderSize, '\0');
    std::memcpy(header.data(), kvt::kPieceSignature, kvt::kSignatureSize);
    header[kvt::header::kSettingsName] = 'S';
    WriteFile((folder_ / name).string(), header + "page data");
    std::string sheet(1, static_cast<char>(kvt::kPageRecord));
    sheet += name;
    sheet += '\0';
    sheet += static_cast<char>(kvt::kEndOfSheet);
    return Append(sheet);
  }

 private:
  Clock::time_point Append(const std::string& records) {
    job_->indexLock.Enter();
    std::uint32_t written = 0;
    plat::SeekFile(job_->indexFile, 0, plat::SeekFrom::End, nullptr);
    plat::WriteFile(job_->indexFile, records.data(), static_cast<std::uint32_t>(records.size()),
                    &written);
    job_->indexLock.Leave();
    const Clock::time_point appended = Clock::now();
    job_->indexSize.fetch_add(written);
    plat::SetEvent(job_->indexAppended);
    return appended;
  }

  std::unique_ptr<kvt::DespoolJob> job_ = std::make_unique<kvt::DespoolJob>();
  std::filesystem::path folder_;
};

void BM_SheetToModule(benchmark::State& state) {
  pageEvent = plat::CreateEvent(nullptr, false, false);
  std::vector<double> delaysUs;
  {
    ReplayedJob job;
    int number = 0;
    for (auto _ : state) {
      const Clock::time_point appended = job.AppendSheet(++number);
      plat::Wait(pageEvent, plat::kInfinite);
      const Clock::time_point arrived{Clock::duration(pageArrived.load())};
      const auto delay = std::chrono::duration<double>(arrived - appended);
      state.SetIterationTime(delay.count());
      delaysUs.push_back(delay.count() * 1e6);
    }
  }
  plat::CloseHandle(pageEvent);
  std::sort(delaysUs.begin(), delaysUs.end());
  const auto at = [&](double share) {
    return delaysUs[static_cast<std::size_t>(share * static_cast<double>(delaysUs.size() - 1))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["poll_ms"] = kvt::kWorkerPollMs;
}
BENCHMARK(BM_SheetToModule)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

// print_path_bench links this file in and runs its own main.
#ifndef KVT_BENCH_NO_MAIN
BENCHMARK_MAIN();
#endif
