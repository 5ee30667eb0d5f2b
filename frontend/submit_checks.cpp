// kvtsubmit's checks before it submits.
#include "frontend/submit_checks.h"

#include <cstring>
#include <filesystem>

#include "common/error_notice.h"
#include "common/module_directory.h"
#include "common/settings_piece_layout.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/paths.h"
#include "platform/spooler.h"

namespace kvt::frontend {
namespace {

// The highest module code that CheckDriverIni tries when it checks the module files of an INI
// file; it tries codes 1 to this value in turn.
constexpr std::uint16_t kLastModuleCode = 89;

// Reads the platform's last error when it is called, so each message places it straight after the
// failing call. For example, a failed open of "a.pd" gives "cannot read piece a.pd: " followed by
// that error's text.
std::string Because() { return std::string(": ") + plat::ErrorText(plat::LastError()); }

// What ReadHead learns of one piece. While known is false, size and signed_ keep their zero
// defaults, and the checks below skip the piece's content.
struct PieceHead {
  std::uint64_t size = 0;
  bool signed_ = false;  // starts with the piece signature
  bool known = false;    // a regular file, whose size and signature were read
};

// Nullopt with head->known false for a pipe or a device, whose content is read only as the job
// runs.
std::optional<std::string> ReadHead(const std::string& path, PieceHead* head) {
  // A folder is refused at once. A path that exists but is not a regular file, such as a pipe or a
  // device, returns with known false and is never opened here, so no bytes are taken from it. A
  // path that does not exist falls through to the open and fails there.
  if (plat::FolderExists(path.c_str())) return "piece " + path + " is a folder, not a file";
  if (plat::FileExists(path.c_str()) && !plat::RegularFileExists(path.c_str())) {
    return std::nullopt;
  }
  const plat::OwnedHandle file(plat::OpenFile(path.c_str(), plat::kGenericRead,
                                              plat::kShareRead | plat::kShareWrite,
                                              plat::Disposition::OpenExisting));
  // The size is taken from the open handle. A failure to open or to size the file gives one line
  // that names the piece and the platform's reason.
  if (!file.Valid() || !plat::FileSize(file.get(), &head->size)) {
    return "cannot read piece " + path + Because();
  }
  char signature[kSignatureSize] = {};
  std::uint32_t got = 0;
  // A file shorter than the signature is no error: got is then less than kSignatureSize and
  // signed_ stays false. For example, a 3-byte file ends with known true, size 3 and signed_
  // false.
  if (!plat::ReadFile(file.get(), signature, sizeof signature, &got)) {
    return "cannot read piece " + path + Because();
  }
  head->known = true;
  head->signed_ = got == kSignatureSize &&
                  std::memcmp(signature, kPieceSignature, kSignatureSize) == 0;
  return std::nullopt;
}

// First settings and replacement settings pieces pass the same signature and size test.
bool IsSettings(PieceTag tag) {
  return tag == PieceTag::StartSettings || tag == PieceTag::ReplaceSettings;
}

// Returns the part before the last '/'. For example, "/a/b.out" gives "/a", "/b.out" gives "/"
// because the slash is at index 0, and "b.out" with no slash gives ".".
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::optional<std::string> CheckPieces(const std::vector<PieceFile>& pieces,
                                       const PieceRules& rules) {
  // Only a Page or ReplaceSettings tag is refused as the first piece. An empty list, or a first
  // piece tagged StartSettings or Abort, passes this rule.
  if (!pieces.empty() && !rules.settingsAnyway &&
      (pieces[0].tag == PieceTag::Page || pieces[0].tag == PieceTag::ReplaceSettings)) {
    return "the first piece must be a settings piece (make one with kvtsubmit --make-settings; "
           "--settings-anyway sends the pieces as they are)";
  }
  for (const PieceFile& piece : pieces) {
    if (piece.path.empty()) continue;  // an abort piece without content
    PieceHead head;
    // The first unreadable piece ends the whole check, so later pieces are not looked at.
    if (auto error = ReadHead(piece.path, &head)) return error;
    if (!head.known) continue;
    // settingsAnyway lifts this content test as well as the first-piece rule above.
    if (IsSettings(piece.tag) && !rules.settingsAnyway &&
        (!head.signed_ || head.size != kSettingsPieceSize)) {
      return "piece " + piece.path + " is no settings piece (one begins with the signature " +
             kPieceSignature + " and is " + std::to_string(kSettingsPieceSize) +
             " bytes long; make one with kvtsubmit --make-settings, or give --settings-anyway)";
    }
    if (piece.tag != PieceTag::Page) continue;
    if (piece.rawPage && head.size == 0) return "page " + piece.path + " is empty";
    // Without --raw-pages the piece must be longer than its header room. With 372 bytes of room, a
    // 372-byte piece is refused and a 373-byte piece passes.
    if (!piece.rawPage && head.size <= kPageHeaderRoom) {
      return "page piece " + piece.path + " is " + std::to_string(head.size) +
             " bytes: a page piece starts with " + std::to_string(kPageHeaderRoom) +
             " bytes of room for its header, then the page data; for files of page data "
             "alone give --raw-pages";
    }
  }
  return std::nullopt;
}

bool IsSettingsPieceFile(const std::string& path) {
  PieceHead head;
  // Any ReadHead error, a pipe or a device gives false. Unlike CheckPieces, no flag relaxes this
  // test.
  return !ReadHead(path, &head) && head.known && head.signed_ && head.size == kSettingsPieceSize;
}

std::optional<std::string> CheckDriverIni(const std::string& iniPath) {
  if (plat::FolderExists(iniPath.c_str())) {
    return "--ini names the folder " + iniPath + "; give the driver's INI file in it";
  }
  const plat::OwnedHandle ini(plat::OpenFile(
      iniPath.c_str(), plat::kGenericRead,
      plat::kShareRead | plat::kShareWrite | plat::kShareDelete, plat::Disposition::OpenExisting));
  if (!ini.Valid()) return "cannot read the INI file " + iniPath + Because();
  // The message program and the despooler must both be named. Only the first of the two that is
  // missing is reported.
  for (const std::uint16_t code : {kMessageProgramCode, kDespoolerModuleCode}) {
    char path[plat::kMaxPath];
    if (!GetModulePath(0, code, path, sizeof path, iniPath.c_str())) {
      return "the INI file " + iniPath + " names no " +
             (code == kDespoolerModuleCode ? "despooler" : "message program") + " (" +
             ModuleKey(code) + " in section [" + kModuleSection + "])";
    }
  }
  // A code with no key, or one whose path the INI does not give, is skipped. Only a named path
  // that is absent fails, and only the first such path found is reported.
  for (std::uint16_t code = 1; code <= kLastModuleCode; ++code) {
    char path[plat::kMaxPath];
    if (ModuleKey(code) != nullptr && GetModulePath(0, code, path, sizeof path, iniPath.c_str()) &&
        !plat::FileExists(path)) {
      return "the INI file " + iniPath + " names " + ModuleKey(code) + "=" + path +
             ", which does not exist; install the module or mend the INI file";
    }
  }
  return std::nullopt;
}

std::optional<std::string> CheckOutputFile(const std::string& path) {
  if (plat::FolderExists(path.c_str())) {
    return "the output " + path + " is a folder; name a file in it";
  }
  const std::string folder = FolderOf(path);
  if (!plat::FolderExists(folder.c_str())) {
    return "the folder " + folder + " of the output file does not exist; make it first";
  }
  // A device or FIFO is written where it is; only a file is made beside its name first.
  std::error_code error;
  // The error_code overload never throws. A path that does not exist yields not_found and goes on
  // to the probe below. status follows links, so a link to a device returns here.
  const std::filesystem::file_type type = std::filesystem::status(path, error).type();
  if (type != std::filesystem::file_type::regular && type != std::filesystem::file_type::not_found) {
    return std::nullopt;
  }
  // Making and then deleting a temporary file proves that this user may create files in the
  // folder. The result of the delete is not checked.
  char probe[plat::kMaxPath] = {};
  if (plat::GetTempFileName(folder.c_str(), "KVW", 0, probe, sizeof probe) == 0) {
    return "cannot make files in " + folder + Because() +
           "; print into a folder you may write to (or make this one writable for you)";
  }
  plat::DeleteFile(probe);
  return std::nullopt;
}

std::optional<std::string> CheckPrinter(const std::string& name, std::string* port) {
  if (plat::FindPrinter(name.c_str(), port)) {
    // The local spooler (a printer with a port) counts its jobs in the user's state folder.
    if (port->empty()) return std::nullopt;
    // MakeStateFolder answers an error line, or empty on success, which maps to nullopt.
    const std::string state = plat::MakeStateFolder();
    return state.empty() ? std::nullopt : std::optional<std::string>(state);
  }
  // Access denied may come with a more specific line about the printer's configuration. When that
  // line is empty, the generic messages below apply.
  if (plat::LastError() == plat::Error::AccessDenied) {
    const std::string untrusted = plat::PrinterConfigurationProblem(name.c_str());
    if (!untrusted.empty()) return untrusted;
  }
  if (plat::LastError() == plat::Error::NotFound) {
    return "the printer file " + plat::PrinterFilePath() + " has no printer '" + name +
           "' (a section [" + name + "] with a Port or a CupsDestination; see kvt-files(5))";
  }
  return "cannot read the printer file " + plat::PrinterFilePath() + Because();
}

std::optional<std::string> CheckPortFolder(const std::string& name, const std::string& port) {
  if (!port.starts_with('/')) return std::nullopt;  // FILE:, a CUPS printer's, or no path
  // A port that ends in '/' is a folder that gets one file per document.
  const std::string folder = port.ends_with('/') ? port : FolderOf(port);
  // "/var/out/doc.prn" checks "/var/out", while "/var/out/" checks itself.
  if (plat::FolderExists(folder.c_str())) return std::nullopt;
  return "the port " + port + " of printer '" + name + "' is in a folder that does not exist (" +
         folder + "); make it first, or mend the printer file " + plat::PrinterFilePath();
}

}  // namespace kvt::frontend
