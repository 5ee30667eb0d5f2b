// kvtsubmit: submits one print job to the replay server as the driver front end would, or
// makes a settings piece.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error_notice.h"
#include "common/module_directory.h"
#include "frontend/capture_replay.h"
#include "frontend/client.h"
#include "frontend/driver_ini.h"
#include "frontend/exit_codes.h"
#include "frontend/job_report.h"
#include "frontend/settings_options.h"
#include "frontend/settings_piece.h"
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

constexpr const char* kUsage =
    "usage: kvtsubmit [--ini DRIVER.INI] (--output FILE | --printer NAME [--port PORT])\n"
    "                 [--document NAME] [--spool DIR] [--option-word N] [--launch-word N]\n"
    "                 [--no-start] (PIECE... | --from-capture FILE)\n"
    "       kvtsubmit --make-settings OUT [--ini DRIVER.INI] [SETTINGS OPTION...]\n"
    "       kvtsubmit --help | --version\n"
    "\n"
    "Submits one job to the replay server and waits until the server lets it go. A server\n"
    "is started (as kvcreplay.exe, found on PATH) when none runs, unless --no-start.\n"
    "\n"
    "  --ini DRIVER.INI   the driver's INI file; its path is written into every settings piece\n"
    "                     (default: driver.ini beside kvtsubmit, else the installed sample\n"
    "                     driver, share/kvt/driver/driver.ini)\n"
    "  --output FILE      write the printer data to FILE (- for standard output); a file\n"
    "                     appears under its name only when every page reached it\n"
    "  --printer NAME     print through the spooler's printer NAME\n"
    "  --port PORT        the printer's output target (a port, or FILE: to be asked for a file)\n"
    "  --document NAME    the document name shown in the spooler queue\n"
    "  --spool DIR        the spool folder for the job's files, a folder of your own that\n"
    "                     nobody else may write to (default: $XDG_RUNTIME_DIR/kvtspool, else\n"
    "                     TMPDIR/kvtspool-UID; made with mode 0700 when missing)\n"
    "  --option-word N    the job record's option word (0x10000: banner event)\n"
    "  --launch-word N    the job record's launch word (0x2: banner hand-off)\n"
    "  --no-start         fail when no server runs instead of starting one\n"
    "\n"
    "Each PIECE is a file, optionally prefixed by its tag: SD: settings, RD: replacement\n"
    "settings, EP: page, AD: abort (AD: may stand alone). Untagged, the first piece is a\n"
    "settings piece and the rest are pages. END is sent after the last piece.\n"
    "\n"
    "--from-capture FILE submits a job captured by the despooler (the registry switch KVCLUE\n"
    "1, see kvtreg) again: its pieces are rebuilt from FILE and the index FILE.index beside it,\n"
    "with the INI path of --ini. A capture with raw writes (from callers other than the replay\n"
    "server) cannot be submitted.\n"
    "\n"
    "--make-settings writes a settings piece OUT carrying the INI path and the settings\n"
    "options below.\n"
    "\n"
    "Ctrl-C aborts the job: the server is told, and the job's files in the spool folder go.\n"
    "A failed job's error notice goes to the driver's message program, which logs it to the\n"
    "system log (journalctl -t kvtmsg).\n"
    "\n"
    "Exit status: 0 when the server let the job go after its end; 1 when the job failed, was\n"
    "aborted or could not be submitted (one line on the error output says why); 2 on a usage\n"
    "error; 130 after Ctrl-C. On a terminal the progress (pieces delivered) is shown.\n";

int UsageError(const std::string& message) {
  std::fprintf(stderr, "kvtsubmit: %s; try 'kvtsubmit --help'\n", message.c_str());
  return kExitUsage;
}

int Failed(const std::string& message) {
  std::fprintf(stderr, "kvtsubmit: %s\n", message.c_str());
  return kExitFailed;
}

// What the client can tell before the server is involved: the INI file can be read and names
// the modules that the server looks up first. A wrong INI file would otherwise fail the job
// with a notice that no message program can show.
bool CheckIni(const std::string& iniPath) {
  const plat::Handle ini =
      plat::OpenFile(iniPath.c_str(), plat::kGenericRead,
                     plat::kShareRead | plat::kShareWrite | plat::kShareDelete,
                     plat::Disposition::OpenExisting);
  if (ini == plat::kInvalidHandle) {
    Failed("cannot read the INI file " + iniPath + ": " + plat::ErrorText(plat::LastError()));
    return false;
  }
  plat::CloseHandle(ini);
  const struct {
    std::uint16_t code;
    const char* what;
  } needed[] = {{kvt::kMessageProgramCode, "message program"},
                {kvt::kDespoolerModuleCode, "despooler"}};
  for (const auto& module : needed) {
    char path[plat::kMaxPath];
    if (!kvt::GetModulePath(0, module.code, path, sizeof path, iniPath.c_str())) {
      Failed("the INI file " + iniPath + " names no " + module.what + " (" +
             kvt::ModuleKey(module.code) + " in section [" + kvt::kModuleSection + "])");
      return false;
    }
  }
  return true;
}

// A host path as an absolute one, since the server runs in a folder of its own; system paths
// with a drive prefix are left as they are.
std::string Absolute(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':') return path;
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

bool ParseNumber(const std::string& text, unsigned long maximum, unsigned long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long parsed = std::strtoul(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || text[0] == '-' || parsed > maximum) return false;
  *value = parsed;
  return true;
}

struct Options {
  std::string ini;
  std::string output;
  std::string printer;
  std::string port;
  bool portGiven = false;
  std::string document = "kvtsubmit job";
  std::string spool;
  std::string makeSettings;
  std::string fromCapture;
  kvt::frontend::SettingsBody settings;
  bool settingsGiven = false;
  unsigned long optionWord = 0;
  unsigned long launchWord = 0;
  bool noStart = false;
  std::vector<std::string> pieces;
};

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
bool ParsePiece(const std::string& argument, bool first, kvt::frontend::PieceFile* piece) {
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

void ShowProgress(const kvt::frontend::Progress& progress) {
  std::fprintf(stderr, "\rkvtsubmit: %zu of %zu pieces delivered", progress.delivered,
               progress.total);
  std::fflush(stderr);
}

// Submits the request's pieces and waits for the job's end; the exit status.
int SubmitRequest(kvt::frontend::JobRequest& request) {
  bool pages = false;
  for (const kvt::frontend::PieceFile& piece : request.pieces) {
    pages = pages || piece.tag == kvt::frontend::PieceTag::Page;
  }
  bool terminal = plat::ErrorOutputIsTerminal();
  if (terminal) request.onProgress = ShowProgress;
  plat::CatchInterrupt();
  request.interrupted = plat::InterruptRequested;

  const kvt::frontend::JobResult result = kvt::frontend::SubmitJob(request);
  if (terminal) std::fprintf(stderr, "\n");
  const kvt::frontend::JobReport report =
      kvt::frontend::ReportJob(result, plat::InterruptionKind(), pages);
  for (const std::string& line : report.lines) std::fprintf(stderr, "kvtsubmit: %s\n", line.c_str());
  return report.exitStatus;
}

int Submit(const Options& options) {
  kvt::frontend::JobRequest request;
  request.documentName = options.document;
  request.iniPath = Absolute(options.ini);
  if (!options.output.empty()) {
    if (options.output != kStandardOutputName) request.output = Absolute(options.output);
  } else {
    request.printerName = options.printer;
    request.output = options.port;
  }
  request.spoolFolder =
      options.spool.empty() ? plat::PerUserFolder("kvtspool") : Absolute(options.spool);
  request.optionWord = static_cast<std::uint32_t>(options.optionWord);
  request.launchWord = static_cast<std::uint32_t>(options.launchWord);
  request.startServer = !options.noStart;
  for (std::size_t i = 0; i < options.pieces.size(); ++i) {
    kvt::frontend::PieceFile piece;
    if (!ParsePiece(options.pieces[i], i == 0, &piece)) {
      return UsageError("bad piece '" + options.pieces[i] + "'");
    }
    request.pieces.push_back(piece);
  }
  if (!CheckIni(request.iniPath)) return kExitFailed;
  if (!options.fromCapture.empty()) {
    // Rebuilt in the spool folder, which only this user may enter, and gone after the job.
    const kvt::frontend::JobResult folder = kvt::frontend::CheckSpoolFolder(request.spoolFolder);
    if (!folder.Ok()) return Failed(folder.reason);
    std::string error;
    if (!kvt::frontend::RebuildCapturedPieces(Absolute(options.fromCapture), request.spoolFolder,
                                              &request.pieces, &error)) {
      return Failed(error);
    }
  }
  kvt::frontend::StandardOutputTarget standardOutput;
  if (options.output == kStandardOutputName) {
    const kvt::frontend::JobResult folder = kvt::frontend::CheckSpoolFolder(request.spoolFolder);
    if (!folder.Ok()) return Failed(folder.reason);
    std::string reason;
    if (!standardOutput.Start(request.spoolFolder, &request.output, &reason)) return Failed(reason);
  }
  int status = SubmitRequest(request);
  if (!options.fromCapture.empty()) kvt::frontend::DeleteRebuiltPieces(request.pieces);
  if (!standardOutput.Finish() && status == kvt::frontend::kExitPrinted) {
    status = Failed("standard output did not take all of the job's bytes");
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::vector<std::string> arguments(argv + 1, argv + argc);
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    auto value = [&](std::string* into) {
      if (i + 1 >= arguments.size()) return false;
      *into = arguments[++i];
      return true;
    };
    auto number = [&](unsigned long maximum, unsigned long* into) {
      std::string text;
      return value(&text) && ParseNumber(text, maximum, into);
    };
    bool ok = true;
    std::string settingsError;
    switch (kvt::frontend::TakeSettingsOption(arguments, &i, &options.settings, &settingsError)) {
      case kvt::frontend::OptionTaken::Yes: options.settingsGiven = true; continue;
      case kvt::frontend::OptionTaken::Bad: return UsageError(settingsError);
      case kvt::frontend::OptionTaken::No: break;
    }
    if (argument == "--help") {
      std::printf("%s\n%s", kUsage, kvt::frontend::kSettingsOptionsUsage);
      return 0;
    } else if (argument == "--version") {
      std::printf("kvtsubmit %s\n", KVT_VERSION);
      return 0;
    } else if (argument == "--ini") {
      ok = value(&options.ini);
    } else if (argument == "--output") {
      ok = value(&options.output);
    } else if (argument == "--printer") {
      ok = value(&options.printer);
    } else if (argument == "--port") {
      ok = value(&options.port);
      options.portGiven = true;
    } else if (argument == "--document") {
      ok = value(&options.document);
    } else if (argument == "--spool") {
      ok = value(&options.spool);
    } else if (argument == "--from-capture") {
      ok = value(&options.fromCapture);
    } else if (argument == "--make-settings") {
      ok = value(&options.makeSettings);
    } else if (argument == "--option-word") {
      ok = number(0xFFFFFFFFul, &options.optionWord);
    } else if (argument == "--launch-word") {
      ok = number(0xFFFFFFFFul, &options.launchWord);
    } else if (argument == "--no-start") {
      options.noStart = true;
    } else if (argument == "--") {
      options.pieces.insert(options.pieces.end(), arguments.begin() + static_cast<long>(i) + 1,
                            arguments.end());
      break;
    } else if (argument.rfind("--", 0) == 0) {
      return UsageError("unknown option " + argument);
    } else {
      options.pieces.push_back(argument);
    }
    if (!ok) return UsageError("option " + argument + " needs a valid value");
  }

  if (options.ini.empty()) options.ini = kvt::frontend::DefaultDriverIni();
  if (options.ini.empty()) {
    std::string looked;
    for (const std::string& candidate : kvt::frontend::DefaultDriverIniCandidates()) {
      looked += (looked.empty() ? "" : ", ") + candidate;
    }
    return Failed("no driver INI file found (looked for " + looked + "); give --ini DRIVER.INI");
  }
  if (!options.makeSettings.empty()) {
    if (!options.pieces.empty()) return UsageError("--make-settings takes no pieces");
    return MakeSettings(options);
  }
  if (options.settingsGiven) return UsageError("settings options go with --make-settings");
  if (options.output.empty() == options.printer.empty()) {
    return UsageError("give either --output FILE or --printer NAME");
  }
  if (options.portGiven && options.printer.empty()) return UsageError("--port needs --printer");
  if (!options.fromCapture.empty() && !options.pieces.empty()) {
    return UsageError("--from-capture takes no pieces");
  }
  if (options.pieces.empty() && options.fromCapture.empty()) return UsageError("no pieces to send");
  return Submit(options);
}
