// kvtcupsfilter: kvt's CUPS filter. CUPS runs it for a job whose document is a job bundle
// (application/vnd.kvt-job) on a queue made with kvt's PPD, as its filter user, with the
// filter arguments (job id, user, title, copies, options, and the file, else standard input).
// It unpacks the bundle into a private folder of the job's own under CUPS's TMPDIR, maps the
// job's IPP options onto its settings, runs it through a replay server of its own, the
// despooler and the queue's driver, and writes the printer's bytes to standard output.
//
// It speaks CUPS's standard error protocol: "PAGE: N COPIES" for each sheet printed (CUPS's
// page log; COPIES those the printer makes of it), "INFO:" for progress, "DEBUG:" for the log, and on failure "ERROR:" with the one-line
// reason and exit status 1, so that the job shows the reason and is stopped. SIGTERM (a
// cancelled job) aborts the kvt job at once; the private folder and server go with the filter
// whatever the outcome.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/settings_piece_layout.h"
#include "cups/job_options.h"
#include "cups/private_job.h"
#include "cups/queue_driver.h"
#include "cups/sheet_count.h"
#include "frontend/capture_replay.h"
#include "frontend/client.h"
#include "frontend/job_bundle_file.h"
#include "frontend/job_report.h"
#include "frontend/standard_output_target.h"
#include "frontend/submit_checks.h"
#include "platform/console.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/user.h"

namespace {

constexpr int kExitFailed = 1;
// How often the sheets printed are looked at while the job runs: only for the PAGE: lines,
// which CUPS shows as the job's progress; the last ones are written when the job ends.
constexpr std::uint32_t kSheetLookMs = 250;
constexpr std::size_t kMaxJobIdDigits = 10;
// CUPS takes a filter's lines only while it runs: one that has ended before the scheduler read
// its "ERROR:" line leaves the job with "Filter failed" instead of the reason.
constexpr std::uint32_t kErrorOutputTakenMs = 2000;

void Say(const char* kind, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", kind, text.c_str());
  std::fflush(stderr);
}

int Fail(const std::string& reason) {
  Say("ERROR", reason);
  return kExitFailed;
}

bool KeepGoing() { return !plat::InterruptRequested(); }

bool IsJobId(const char* text) {
  const std::size_t length = std::strlen(text);
  if (length == 0 || length > kMaxJobIdDigits) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Writes the options into every settings piece of the job; *printerCopies gets the copies the
// printer makes of each sheet under the job's first settings.
bool ApplyToPieces(const kvt::cups::JobOptions& options,
                   const std::vector<kvt::frontend::PieceFile>& pieces,
                   std::uint32_t* printerCopies, std::string* error) {
  for (const kvt::frontend::PieceFile& piece : pieces) {
    if (piece.tag == kvt::frontend::PieceTag::Page) continue;
    const plat::OwnedHandle file(plat::OpenFile(piece.path.c_str(),
                                                plat::kGenericRead | plat::kGenericWrite,
                                                plat::kShareNone, plat::Disposition::OpenExisting));
    std::array<unsigned char, kvt::kSettingsBodySize> body{};
    std::uint32_t done = 0;
    const auto at = static_cast<std::int64_t>(kvt::kSignatureSize);
    const bool ok =
        file.Valid() && plat::SeekFile(file.get(), at, plat::SeekFrom::Begin, nullptr) &&
        plat::ReadFile(file.get(), body.data(), body.size(), &done) && done == body.size() &&
        (kvt::cups::ApplyJobOptions(options, body), true) &&
        plat::SeekFile(file.get(), at, plat::SeekFrom::Begin, nullptr) &&
        plat::WriteFile(file.get(), body.data(), body.size(), &done) && done == body.size();
    if (!ok) {
      *error = "cannot apply the job's options to " + piece.path + ": " +
               plat::ErrorText(plat::LastError());
      return false;
    }
    if (&piece == &pieces.front()) *printerCopies = kvt::cups::PrinterCopies(body);
  }
  return true;
}

// Writes a "PAGE:" line for each sheet printed since the last look, with the copies the printer
// makes of it, on a thread of its own while the job runs.
class PageReporter {
 public:
  PageReporter(kvt::cups::SheetCount& count, std::uint32_t copies)
      : count_(count), copies_(copies) {}
  ~PageReporter() { Stop(); }
  PageReporter(const PageReporter&) = delete;
  PageReporter& operator=(const PageReporter&) = delete;

  void Start() {
    stop_ = plat::CreateEvent(nullptr, true, false);
    if (stop_ != plat::kNoHandle) thread_ = plat::StartThread(&Run, this);
  }
  // Ends the looks and writes the lines of the sheets printed since the last one.
  void Stop() {
    if (thread_ != plat::kNoHandle) {
      plat::SetEvent(stop_);
      plat::Wait(thread_, plat::kInfinite);
      plat::CloseHandle(thread_);
      thread_ = plat::kNoHandle;
    }
    if (stop_ != plat::kNoHandle) plat::CloseHandle(stop_);
    stop_ = plat::kNoHandle;
    Report();
  }
  std::uint32_t Reported() const { return reported_; }

 private:
  static std::uint32_t Run(void* argument) {
    auto& self = *static_cast<PageReporter*>(argument);
    while (plat::Wait(self.stop_, kSheetLookMs) == plat::WaitResult::TimedOut) self.Report();
    return 0;
  }
  void Report() {
    for (const std::uint32_t sheets = count_.Sheets(); reported_ < sheets;) {
      std::fprintf(stderr, "PAGE: %u %u\n", ++reported_, copies_);
    }
    std::fflush(stderr);
  }

  kvt::cups::SheetCount& count_;
  const std::uint32_t copies_;
  plat::Handle stop_ = plat::kNoHandle;
  plat::Handle thread_ = plat::kNoHandle;
  std::uint32_t reported_ = 0;  // written by one thread at a time: the looks, then Stop
};

int Usage() {
  std::fprintf(stderr,
               "Usage: kvtcupsfilter job-id user title copies options [file]\n"
               "kvt's CUPS filter: prints a kvt job bundle (application/vnd.kvt-job) to "
               "standard output; CUPS runs it\n");
  return kExitFailed;
}

int RunFilter(char** argv, int argc) {
  const char* const jobId = argv[1];
  if (!IsJobId(jobId)) return Fail(std::string("the job id '") + jobId + "' is no CUPS job id");
  kvt::cups::JobOptions options;
  if (const auto problem = kvt::cups::ReadJobOptions(argv[4], argv[5], &options)) {
    return Fail(*problem);
  }
  Say("DEBUG", "kvtcupsfilter: running as " + plat::CurrentUserName() + "; copies " + argv[4] +
                  ", options: " + argv[5]);
  std::string error;
  const char* const ppd = std::getenv("PPD");
  const std::string ini = kvt::cups::QueueDriverIni(ppd != nullptr ? ppd : "", &error);
  if (ini.empty()) return Fail(error);
  if (const auto problem = kvt::frontend::CheckDriverIni(ini)) return Fail(*problem);

  kvt::cups::PrivateJob job;
  if (!job.Make(plat::TempFolder(), jobId, &error)) return Fail(error);
  const bool fromFile = argc == 7;
  const plat::OwnedHandle input(fromFile ? plat::OpenFile(argv[6], plat::kGenericRead,
                                                          plat::kShareRead,
                                                          plat::Disposition::OpenExisting)
                                         : plat::OpenStandardInput());
  const std::string inputName = fromFile ? "of the job" : "on standard input";
  if (!input.Valid()) {
    return Fail("cannot read the bundle " + inputName + ": " + plat::ErrorText(plat::LastError()));
  }
  Say("INFO", "Unpacking the kvt job");
  kvt::frontend::JobRequest request;
  if (!kvt::frontend::UnpackBundle(input.get(), inputName, job.SpoolFolder(), &request.pieces,
                                   &error, KeepGoing)) {
    if (plat::InterruptRequested()) return kExitFailed;
    return Fail(error + " (send a bundle that kvtsubmit --bundle wrote)");
  }
  struct PiecesGone {
    const std::vector<kvt::frontend::PieceFile>& pieces;
    ~PiecesGone() { kvt::frontend::DeleteRebuiltPieces(pieces); }
  } piecesGone{request.pieces};
  std::uint32_t printerCopies = 1;
  if (!ApplyToPieces(options, request.pieces, &printerCopies, &error)) return Fail(error);
  std::size_t pages = 0;
  for (const kvt::frontend::PieceFile& piece : request.pieces) {
    if (piece.tag == kvt::frontend::PieceTag::Page) ++pages;
  }

  if (!job.StartServer(kvt::cups::ServerProgram(), &plat::InterruptRequested, &error)) {
    if (plat::InterruptRequested()) return kExitFailed;
    return Fail(error);
  }
  kvt::cups::SheetCount sheets;  // without the server's table the job prints, without PAGE: lines
  kvt::frontend::StandardOutputTarget output;
  if (!output.Start(job.SpoolFolder(), &request.output, &error)) return Fail(error);

  request.documentName = argv[3];
  if (request.documentName.size() > 255) request.documentName.resize(255);
  if (request.documentName.empty()) request.documentName = std::string("CUPS job ") + jobId;
  request.iniPath = ini;
  request.spoolFolder = job.SpoolFolder();
  request.startServer = false;
  request.consumePieces = true;  // the unpacked pieces are moved on, not copied again
  request.interrupted = plat::InterruptRequested;
  Say("INFO", "Printing " + std::to_string(pages) + " pages");
  PageReporter reporter(sheets, printerCopies);
  reporter.Start();
  const kvt::frontend::JobResult result = kvt::frontend::SubmitJob(request);
  reporter.Stop();
  // A server still busy with an aborted job may hold the output open, stalled; one that let
  // the job go has closed it.
  job.EndServer();
  const bool delivered = output.Finish();

  const kvt::frontend::JobReport report =
      kvt::frontend::ReportJob(result, plat::InterruptionKind(), pages != 0, "the CUPS backend");
  if (result.outcome == kvt::frontend::JobOutcome::Interrupted) {
    Say("INFO", "The kvt job was cancelled");
    return report.exitStatus;
  }
  for (const std::string& line : report.lines) {
    if (line.starts_with("warning: ")) Say("WARNING", line.substr(9));
  }
  if (report.exitStatus != 0) {
    for (const std::string& line : report.lines) {
      if (!line.starts_with("warning: ")) return Fail(line);
    }
    return Fail("the kvt job failed");
  }
  if (!delivered) return Fail("the CUPS backend did not take all of the job's bytes");
  Say("INFO", "Printed " + std::to_string(reporter.Reported()) + " sheets");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("kvtcupsfilter %s\n", KVT_VERSION);
    return 0;
  }
  if (argc < 6 || argc > 7) return Usage();
  plat::SetSystemLogName("kvtcupsfilter");
  // Before anything else: CUPS cancels a job with SIGTERM, which must abort the kvt job and
  // let the private folder and server go.
  plat::CatchInterrupt();
  int status = kExitFailed;
  try {
    status = RunFilter(argv, argc);
  } catch (const std::exception& failure) {
    status = Fail(std::string("internal failure: ") + failure.what());
  }
  plat::WaitUntilErrorOutputTaken(kErrorOutputTakenMs);
  return status;
}
