// kvtsubmit: submits one print job to the replay server as the driver front end would, or
// makes a settings piece.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/command_line.h"
#include "common/error_notice.h"
#include "common/module_directory.h"
#include "frontend/capture_replay.h"
#include "frontend/client.h"
#include "frontend/driver_ini.h"
#include "frontend/job_bundle_file.h"
#include "frontend/job_summary.h"
#include "frontend/exit_codes.h"
#include "frontend/job_report.h"
#include "frontend/server_start.h"
#include "frontend/submit_checks.h"
#include "frontend/submit_options.h"
#include "bridge/record_job.h"
#include "frontend/settings_piece.h"
#include "frontend/spool_sweep.h"
#include "frontend/standard_output_target.h"
#include "platform/console.h"
#include "platform/error.h"
#include "platform/file_dialog.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/paths.h"

namespace {

using kvt::frontend::kExitFailed;
using kvt::frontend::kExitUsage;
// `--output -`: the job's printer data goes to standard output.
constexpr const char* kStandardOutputName = "-";

int UsageError(const std::string& message) {
  std::fprintf(stderr, "%s\n", kvt::cli::UsageLine("kvtsubmit", message).c_str());
  return kExitUsage;
}

int Failed(const std::string& message) {
  std::fprintf(stderr, "kvtsubmit: %s\n", message.c_str());
  return kExitFailed;
}

// A host path as an absolute one, since the server runs in a folder of its own; system paths
// with a drive prefix are left as they are.
std::string Absolute(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':') return path;
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

using Options = kvt::frontend::SubmitOptions;

int MakeSettings(const Options& options) {
  kvt::frontend::SettingsBody body = options.settings;
  body.iniPath = Absolute(options.ini);
  if (const auto problem = kvt::frontend::SettingsBodyProblem(body)) return Failed(*problem);
  if (!kvt::frontend::WriteSettingsPiece(options.makeSettings, body)) {
    return Failed("cannot write " + options.makeSettings + ": " +
                  plat::ErrorText(plat::LastError()));
  }
  return 0;
}

// "SD:file" and the like; untagged pieces are settings first, then pages.
bool ParseTag(const std::string& argument, bool first, kvt::frontend::PieceFile* piece) {
  if (argument.size() >= 3 && argument[2] == ':') {
    if (auto tag = kvt::frontend::TagFromText(argument.substr(0, 2))) {
      piece->tag = *tag;
      piece->path = argument.substr(3);
      return !piece->path.empty() || piece->tag == kvt::frontend::PieceTag::Abort;
    }
  }
  piece->tag = first ? kvt::frontend::PieceTag::StartSettings : kvt::frontend::PieceTag::Page;
  piece->path = argument;
  return !argument.empty();
}

bool ParsePiece(const std::string& argument, bool first, bool rawPages,
                kvt::frontend::PieceFile* piece) {
  if (!ParseTag(argument, first, piece)) return false;
  piece->rawPage = rawPages && piece->tag == kvt::frontend::PieceTag::Page;
  return true;
}

// A file that two pieces name, whatever the names (a link and its target are one file); with
// --consume its second piece would find it gone once the first was removed.
std::optional<std::string> RepeatedPiece(const std::vector<kvt::frontend::PieceFile>& pieces) {
  std::set<std::string> seen;
  for (const kvt::frontend::PieceFile& piece : pieces) {
    if (piece.path.empty()) continue;
    std::error_code error;
    const std::filesystem::path file = std::filesystem::weakly_canonical(piece.path, error);
    if (!seen.insert(error ? Absolute(piece.path) : file.string()).second) return piece.path;
  }
  return std::nullopt;
}

void ShowProgress(const kvt::frontend::Progress& progress) {
  std::fprintf(stderr, "\rkvtsubmit: %zu of %zu pieces delivered", progress.delivered,
               progress.total);
  std::fflush(stderr);
}

// Writes the pieces into a bundle after the checks a print makes; nothing is printed.
int MakeBundle(const Options& options) {
  std::vector<kvt::frontend::PieceFile> pieces;
  for (std::size_t i = 0; i < options.pieces.size(); ++i) {
    kvt::frontend::PieceFile piece;
    if (!ParsePiece(options.pieces[i], i == 0, options.rawPages, &piece)) {
      return UsageError("bad piece '" + options.pieces[i] + "'");
    }
    pieces.push_back(piece);
  }
  if (const auto problem = kvt::frontend::CheckPieces(pieces, {})) return Failed(*problem);
  const std::string path = Absolute(options.bundle);
  if (const auto problem = kvt::frontend::CheckOutputFile(path)) return Failed(*problem);
  std::string error;
  if (!kvt::frontend::WriteBundle(pieces, path, &error)) return Failed(error);
  return 0;
}

// Without --document a job is named as print commands name one, after its first page file.
std::string DefaultDocumentName(const std::vector<kvt::frontend::PieceFile>& pieces) {
  for (const kvt::frontend::PieceFile& piece : pieces) {
    if (piece.tag != kvt::frontend::PieceTag::Page || piece.path.empty()) continue;
    const std::size_t slash = piece.path.find_last_of('/');
    return slash == std::string::npos ? piece.path : piece.path.substr(slash + 1);
  }
  return "kvtsubmit job";
}

// The job's output as the user named it, for a line that says the output failed.
std::string OutputName(const kvt::frontend::JobRequest& request, const Options& options) {
  if (options.output == kStandardOutputName) return "standard output";
  if (!request.printerName.empty()) return "printer " + request.printerName;
  return request.output;
}

// Submits the request's pieces and waits for the job's end; the exit status.
int SubmitRequest(kvt::frontend::JobRequest& request, const Options& options) {
  std::size_t pageCount = 0;
  for (const kvt::frontend::PieceFile& piece : request.pieces) {
    if (piece.tag == kvt::frontend::PieceTag::Page) ++pageCount;
  }
  const bool pages = pageCount != 0;
  bool terminal = plat::ErrorOutputIsTerminal();
  if (terminal) request.onProgress = ShowProgress;
  if (!options.quiet) {
    request.onAnnounced = [&request](const std::string& jobId) {
      std::fputs(kvt::frontend::JobIdLine(jobId, request.documentName).c_str(), stderr);
    };
  }
  plat::CatchInterrupt();
  request.interrupted = plat::InterruptRequested;

  const kvt::frontend::JobResult result = kvt::frontend::SubmitJob(request);
  if (terminal) std::fprintf(stderr, "\n");
  if (options.json) {
    const std::string& target = request.printerName.empty() ? request.output : request.printerName;
    std::printf("%s\n", kvt::frontend::JobSummaryJson(result, pageCount, target).c_str());
    std::fflush(stdout);
  }
  const kvt::frontend::JobReport report = kvt::frontend::ReportJob(
      result, plat::InterruptionKind(), pages, OutputName(request, options));
  for (const std::string& line : report.lines) std::fprintf(stderr, "kvtsubmit: %s\n", line.c_str());
  return report.exitStatus;
}

int Submit(const Options& options) {
  kvt::frontend::JobRequest request;
  request.documentName = options.document;
  request.iniPath = Absolute(options.ini);
  if (!options.output.empty()) {
    if (options.output != kStandardOutputName) {
      request.output = Absolute(options.output);
      if (const auto problem = kvt::frontend::CheckOutputFile(request.output)) {
        return Failed(*problem);
      }
    }
  } else {
    request.printerName = options.printer;
    request.output = options.port;
    std::string port;
    if (const auto problem = kvt::frontend::CheckPrinter(options.printer, &port)) {
      return Failed(*problem);
    }
    // A printer whose port is FILE: asks for a file as --port FILE: does.
    if (!options.portGiven && kvt::bridge::IsPrintToFilePort(port.c_str())) request.output = port;
    const std::string& usedPort = options.portGiven ? options.port : port;
    if (const auto problem = kvt::frontend::CheckPortFolder(options.printer, usedPort)) {
      return Failed(*problem);
    }
  }
  request.spoolFolder =
      options.spool.empty() ? plat::PerUserFolder("kvtspool") : Absolute(options.spool);
  request.optionWord = options.optionWord;
  request.launchWord = options.launchWord;
  request.startServer = !options.noStart;
  request.consumePieces = options.consume;
  for (std::size_t i = 0; i < options.pieces.size(); ++i) {
    kvt::frontend::PieceFile piece;
    if (!ParsePiece(options.pieces[i], i == 0, options.rawPages, &piece)) {
      return UsageError("bad piece '" + options.pieces[i] + "'");
    }
    request.pieces.push_back(piece);
  }
  if (options.consume) {
    if (const auto repeated = RepeatedPiece(request.pieces)) {
      return UsageError("--consume takes each file once, and " + *repeated + " is named twice");
    }
  }
  if (!options.documentGiven) request.documentName = DefaultDocumentName(request.pieces);
  if (const auto problem = kvt::frontend::CheckDriverIni(request.iniPath)) return Failed(*problem);
  if (const auto problem = kvt::frontend::CheckPieces(
          request.pieces, {.settingsAnyway = options.settingsAnyway})) {
    return Failed(*problem);
  }
  // Held from before the first file made there for the job (see spool_sweep.h).
  std::optional<kvt::frontend::SpoolFolderUse> spoolFolderUse;
  const bool rebuilt = !options.fromCapture.empty() || !options.fromBundle.empty();
  if (rebuilt) {
    // Rebuilt in the spool folder, which only this user may enter, and gone after the job.
    const kvt::frontend::JobResult folder = kvt::frontend::CheckSpoolFolder(request.spoolFolder);
    if (!folder.Ok()) return Failed(folder.reason);
    spoolFolderUse.emplace(request.spoolFolder);
    std::string error;
    const bool unpacked =
        !options.fromBundle.empty()
            ? kvt::frontend::UnpackBundleFile(Absolute(options.fromBundle), request.spoolFolder,
                                              &request.pieces, &error)
            : kvt::frontend::RebuildCapturedPieces(Absolute(options.fromCapture),
                                                   request.spoolFolder, &request.pieces, &error);
    if (!unpacked) return Failed(error);
    if (!options.documentGiven && !options.fromBundle.empty()) {
      const plat::PathParts parts = plat::SplitPath(options.fromBundle);
      request.documentName = parts.name + parts.extension;
    }
  }
  kvt::frontend::StandardOutputTarget standardOutput;
  if (options.output == kStandardOutputName) {
    const kvt::frontend::JobResult folder = kvt::frontend::CheckSpoolFolder(request.spoolFolder);
    if (!folder.Ok()) return Failed(folder.reason);
    if (!spoolFolderUse) spoolFolderUse.emplace(request.spoolFolder);
    std::string reason;
    if (!standardOutput.Start(request.spoolFolder, &request.output, &reason)) return Failed(reason);
  }
  int status = SubmitRequest(request, options);
  if (rebuilt) kvt::frontend::DeleteRebuiltPieces(request.pieces);
  if (!standardOutput.Finish() && status == kvt::frontend::kExitPrinted) {
    status = Failed("standard output did not take all of the job's bytes");
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const auto error = kvt::frontend::ParseSubmitOptions({argv + 1, argv + argc}, &options)) {
    return UsageError(*error);
  }
  if (kvt::cli::AnswerHelpOrVersion(options.asked, "kvtsubmit", kvt::frontend::SubmitUsage(),
                                    KVT_VERSION)) {
    return 0;
  }

  // A bundle is made without a driver or a server: it is printed elsewhere.
  if (!options.bundle.empty()) return MakeBundle(options);
  kvt::frontend::UseServerProgram(kvt::frontend::ServerProgramBesideThisOne());
  if (options.ini.empty()) options.ini = kvt::frontend::DefaultDriverIni();
  if (options.ini.empty()) {
    std::string looked;
    for (const std::string& candidate : kvt::frontend::DefaultDriverIniCandidates()) {
      looked += (looked.empty() ? "" : ", ") + candidate;
    }
    return Failed("no driver INI file found (looked for " + looked + "); give --ini DRIVER.INI");
  }
  if (!options.makeSettings.empty()) return MakeSettings(options);
  return Submit(options);
}
