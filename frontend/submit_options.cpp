// kvtsubmit's command line.
#include "frontend/submit_options.h"

#include "common/command_line.h"
#include "frontend/settings_options.h"

namespace kvt::frontend {
namespace {

// Shown by SubmitUsage, followed by the settings options' text. The sizes written here (372 and
// 1216) are plain text and do not come from the layout constants, so they must be kept in step
// with those constants by hand.
constexpr const char* kUsage =
    "usage: kvtsubmit [--ini DRIVER.INI] (-o FILE | -p NAME [--port PORT])\n"
    "                 [--document NAME] [--spool DIR] [--option-word N] [--launch-word N]\n"
    "                 [--no-start] [--consume] [--raw-pages] [--settings-anyway] [-q]\n"
    "                 [--json] [--] (PIECE... | --from-capture FILE | --from-bundle FILE)\n"
    "       kvtsubmit --bundle FILE [--raw-pages] [--] PIECE...\n"
    "       kvtsubmit --make-settings OUT [--ini DRIVER.INI] [SETTINGS OPTION...]\n"
    "       kvtsubmit -h | --help | --version\n"
    "\n"
    "Submits one job to the replay server and waits until the server lets it go. A server\n"
    "is started when none runs (kvcreplay.exe beside kvtsubmit, else on PATH), unless\n"
    "--no-start.\n"
    "\n"
    "  --ini DRIVER.INI     the driver's INI file; its path is written into every settings\n"
    "                       piece (default: driver.ini beside kvtsubmit, else the installed\n"
    "                       sample driver, share/kvt/driver/driver.ini)\n"
    "  -o, --output FILE    write the printer data to FILE (- for standard output); a file\n"
    "                       appears under its name only once every page has reached it\n"
    "  -p, --printer NAME   print through the spooler's printer NAME\n"
    "  --port PORT          the printer's output target (a port, or FILE: to be asked for a\n"
    "                       file)\n"
    "  --document NAME      the job's name in the spooler queue and in the job stream\n"
    "                       (default: the first page file's name)\n"
    "  --spool DIR          the spool folder for the job's files, a folder of your own that\n"
    "                       nobody else may write to (default: $XDG_RUNTIME_DIR/kvtspool, else\n"
    "                       TMPDIR/kvtspool-UID; made with mode 0700 when missing)\n"
    "  --option-word N      the job record's option word (0x10000: banner event)\n"
    "  --launch-word N      the job record's launch word (0x2: banner hand-off)\n"
    "  --no-start           fail when no server runs instead of starting one\n"
    "  --raw-pages          the page files hold the page data alone (kvtsubmit adds the 372\n"
    "                       bytes of header room a page piece starts with)\n"
    "  --settings-anyway    send a settings piece that is not one as --make-settings writes\n"
    "                       it, or pages without one first\n"
    "  --consume            remove the piece files once the job has printed (only then);\n"
    "                       page files of your own on the spool folder's file system are\n"
    "                       linked there instead of copied; each file may be named once\n"
    "  -q, --quiet          do not show the job's id once the server has been told of the\n"
    "                       job (\"kvtsubmit: job ID (DOCUMENT)\" on the error output; kvtq\n"
    "                       lists the job by this id, and kvtcancel ID cancels it)\n"
    "  --json               end with one JSON line on the output: id, outcome (printed,\n"
    "                       cancelled, interrupted or failed), pages (page pieces sent),\n"
    "                       output (the file or printer) and reason\n"
    "  -h, --help           this text;  --version  the version\n"
    "\n"
    "An option's value follows it (--output FILE) or is joined to it (--output=FILE, -oFILE).\n"
    "Each PIECE is a file, optionally prefixed by its tag: SD: settings, RD: replacement\n"
    "settings, EP: page, AD: abort (AD: may stand alone). Untagged, the first piece is a\n"
    "settings piece and the rest are pages. END is sent after the last piece. A piece whose\n"
    "name begins with '-' follows '--'. A settings piece is the 1216 bytes --make-settings\n"
    "writes; a page piece is 372 bytes of room for the page header, then the page data\n"
    "(with --raw-pages, the page data alone). Pieces are checked before anything is sent.\n"
    "\n"
    "--from-capture FILE submits a job captured by the despooler (the registry switch KVCLUE\n"
    "1, see kvtreg) again: its pieces are rebuilt from FILE and the index FILE.index beside it,\n"
    "with the INI path of --ini. A capture with raw writes (from callers other than the replay\n"
    "server) cannot be submitted.\n"
    "\n"
    "--bundle FILE writes the pieces, checked as for a print, into the job bundle FILE (see\n"
    "kvt-files(5)) and prints nothing: one file that carries the whole job to another machine,\n"
    "for kvtsubmit --from-bundle there or for a CUPS queue of kvt (lp -d QUEUE FILE).\n"
    "--from-bundle FILE prints such a bundle: its pieces are rebuilt in the spool folder, with\n"
    "the INI path of --ini.\n"
    "\n"
    "--make-settings writes a settings piece OUT carrying the INI path and the settings\n"
    "options below.\n"
    "\n"
    "Ctrl-C, SIGTERM and SIGHUP abort the job: the server is told, and the job's files in the\n"
    "spool folder go. A failed job's reason is shown on one line; its error notices also go to\n"
    "the driver's message program, which logs them (journalctl -t kvtmsg). Notices raised by a\n"
    "job that still printed are shown as a warning.\n"
    "\n"
    "Exit status: 0 when every page reached the output; 1 when the job failed, was diverted\n"
    "into the capture file or could not be submitted (one line on the error output says why);\n"
    "2 on a usage error; 3 when the job was cancelled (by the spooler, say); 130 after Ctrl-C,\n"
    "143 after SIGTERM, 129 after SIGHUP. On a terminal the progress (pieces delivered) is\n"
    "shown.\n";

// An option that takes a value. Each occurrence overwrites the last, so the last value given wins.
// `given` records that the option appeared even when its value is empty: for example, "--port="
// sets portGiven with an empty port, which CrossCheck then treats as a given --port.
cli::OptionSpec Text(std::string_view longName, char shortName, std::string* into,
                     bool* given = nullptr) {
  return {longName, shortName, true, [into, given](std::string_view value) {
            *into = value;
            if (given != nullptr) *given = true;
            return true;
          }};
}

// The lambda assigns true and returns that same true, so a flag never fails the parse, and
// repeating it changes nothing.
cli::OptionSpec Flag(std::string_view longName, char shortName, bool* into) {
  return {longName, shortName, false, [into](std::string_view) { return *into = true; }};
}

cli::OptionSpec Word(std::string_view longName, std::uint32_t* into) {
  // The handler's answer is ParseInteger's, limited to the whole uint32 range. A value that is not
  // an integer in that range makes the handler return false.
  return {longName, 0, true, [into](std::string_view value) {
            return cli::ParseInteger<std::uint32_t>(value, 0, 0xFFFFFFFFu, into);
          }};
}

// What the options say together; the one line for a usage error.
std::optional<std::string> CrossCheck(const SubmitOptions& options) {
  // In --make-settings mode only pieces are refused. Options such as --output or --printer pass
  // this check unexamined.
  if (!options.makeSettings.empty()) {
    if (!options.pieces.empty()) return "--make-settings takes no pieces";
    return std::nullopt;
  }
  // Settings options are only allowed in --make-settings mode, which returned above.
  if (options.settingsGiven) return "settings options go with --make-settings";
  // --bundle is checked before --output and --printer are required. As a result, --bundle alone
  // with pieces passes, and --bundle with --from-capture fails here with the bundle message.
  if (!options.bundle.empty()) {
    if (!options.output.empty() || !options.printer.empty() || options.portGiven) {
      return "--bundle writes a file and prints nothing: it takes no --output, --printer or --port";
    }
    if (!options.fromCapture.empty() || !options.fromBundle.empty()) {
      return "--bundle takes pieces, not --from-capture or --from-bundle";
    }
    if (options.consume || options.settingsAnyway || options.json) {
      return "--bundle takes no --consume, --settings-anyway or --json";
    }
    if (options.pieces.empty()) return "no pieces to put in the bundle";
    return std::nullopt;
  }
  // Equal emptiness means both options were given or neither was. Both cases get this one message.
  if (options.output.empty() == options.printer.empty()) {
    return "give either --output FILE or --printer NAME";
  }
  // A --port given without --printer is refused.
  if (options.portGiven && options.printer.empty()) return "--port needs --printer";
  // Both would go to the standard output, the summary into the job's bytes.
  if (options.json && options.output == "-") return "--json cannot go with --output -";
  // --from-capture and --from-bundle are refused together.
  if (!options.fromCapture.empty() && !options.fromBundle.empty()) {
    return "give --from-capture or --from-bundle, not both";
  }
  // Names the replay option that was given, used in the messages below. nullptr means the pieces
  // come from the command line.
  const char* const from = !options.fromCapture.empty()  ? "--from-capture"
                           : !options.fromBundle.empty() ? "--from-bundle"
                                                         : nullptr;
  // The rules from here on are tried in order, and the first one that fails gives the message. For
  // example, --from-bundle X together with --raw-pages and a piece reports the --raw-pages line,
  // not the pieces line.
  if (from != nullptr && (options.rawPages || options.settingsAnyway)) {
    return std::string(from) + " takes no --raw-pages or --settings-anyway";
  }
  if (from != nullptr && !options.pieces.empty()) return std::string(from) + " takes no pieces";
  if (from != nullptr && options.consume) return "--consume goes with pieces";
  // With no replay option, at least one piece is needed.
  if (options.pieces.empty() && from == nullptr) return "no pieces to send";
  return std::nullopt;
}

}  // namespace

// Each spec's handler writes through a pointer into *options, so the parse fills the caller's
// struct directly. Fields that no option sets keep their previous values.
std::optional<std::string> ParseSubmitOptions(const std::vector<std::string>& arguments,
                                              SubmitOptions* options) {
  std::vector<cli::OptionSpec> specs = {
      Text("ini", 0, &options->ini),
      Text("output", 'o', &options->output),
      Text("printer", 'p', &options->printer),
      Text("port", 0, &options->port, &options->portGiven),
      Text("document", 0, &options->document, &options->documentGiven),
      Text("spool", 0, &options->spool),
      Text("from-capture", 0, &options->fromCapture),
      Text("bundle", 0, &options->bundle),
      Text("from-bundle", 0, &options->fromBundle),
      Text("make-settings", 0, &options->makeSettings),
      Word("option-word", &options->optionWord),
      Word("launch-word", &options->launchWord),
      Flag("no-start", 0, &options->noStart),
      Flag("raw-pages", 0, &options->rawPages),
      Flag("settings-anyway", 0, &options->settingsAnyway),
      Flag("consume", 0, &options->consume),
      Flag("quiet", 'q', &options->quiet),
      Flag("json", 0, &options->json),
  };
  // The help, version and settings option specs are appended after kvtsubmit's own specs.
  cli::AddHelpAndVersion(&options->asked, &specs);
  AddSettingsOptions(&options->settings, &options->settingsGiven, &specs);
  // Operands go into options->pieces. A parse error returns before the help check and the
  // cross-check run.
  if (auto error = cli::ParseCommandLine(arguments, specs, &options->pieces)) return error;
  // --help or --version answers nullopt even when the other options conflict, so the caller must
  // look at `asked` before acting on the options.
  if (options->asked.help || options->asked.version) return std::nullopt;
  return CrossCheck(*options);
}

// The full --help text: kvtsubmit's own usage, a blank line, then the settings options' usage.
std::string SubmitUsage() { return std::string(kUsage) + "\n" + kSettingsOptionsUsage; }

}  // namespace kvt::frontend
