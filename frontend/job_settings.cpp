// Settings options on a print job.
#include "frontend/job_settings.h"

#include "common/settings_piece_layout.h"
#include "frontend/settings_options.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/paths.h"

namespace kvt::frontend {
namespace {

// The most collated copies the despooler makes (kMaxCopies in despool/end_of_document.h, whose
// header the front end cannot include).
constexpr std::int32_t kMaxCollatedCopies = 999;

// Reads the most recent platform error, so it must be called right after the failing call, before
// another call can change that error.
std::string Because() { return std::string(": ") + plat::ErrorText(plat::LastError()); }

bool ReadPiece(const std::string& path, std::vector<std::uint8_t>* bytes) {
  const plat::OwnedHandle file(plat::OpenFile(path.c_str(), plat::kGenericRead,
                                              plat::kShareRead | plat::kShareWrite,
                                              plat::Disposition::OpenExisting));
  bytes->assign(kSettingsPieceSize + 1, 0);  // one more: a longer file is no settings piece
  std::uint32_t got = 0;
  if (!file.Valid() ||
      !plat::ReadFile(file.get(), bytes->data(), static_cast<std::uint32_t>(bytes->size()), &got)) {
    return false;
  }
  // bytes keeps only what one read returned; an empty or short file still succeeds here and is
  // judged by ReadSettingsBody afterward.
  bytes->resize(got);
  return true;
}

}  // namespace

std::optional<std::string> PutJobSettings(const std::vector<std::string>& options,
                                          const SettingsBody& defaults,
                                          const std::string& spoolFolder,
                                          std::vector<PieceFile>* pieces, PieceFile* made) {
  // The mode depends only on the first piece's tag. An empty list, or a list whose first piece is
  // a page, takes the defaults path and gets a new piece inserted at the front.
  const bool edit = !pieces->empty() && pieces->front().tag == PieceTag::StartSettings;
  std::vector<std::uint8_t> bytes;
  if (edit) {
    const std::string& path = pieces->front().path;
    if (!ReadPiece(path, &bytes)) return "cannot read piece " + path + Because();
    const std::optional<SettingsBody> original = ReadSettingsBody(bytes);
    if (!original) {
      return "piece " + path + " is no settings piece, so the settings options cannot change it";
    }
    // The original is kept unchanged because EditSettingsPiece needs both bodies. An empty result
    // means no edit was possible, and the message then gives the original's problem if it has one,
    // or else a general phrase.
    SettingsBody edited = *original;
    ApplySettingsOptions(options, &edited);
    if (const auto problem = SettingsBodyProblem(edited)) return *problem;
    bytes = EditSettingsPiece(bytes, *original, edited);
    if (bytes.empty()) {
      return "the settings piece " + path + " holds " + SettingsBodyProblem(*original).value_or(
                                                           "fields the options cannot change");
    }
  } else {
    // Checking before building means an invalid defaults body leaves no file behind.
    if (const auto problem = SettingsBodyProblem(defaults)) return *problem;
    bytes = BuildSettingsPiece(defaults);
  }
  char name[plat::kMaxPath] = {};
  // "KVC": swept with the other pieces kvtsubmit makes, should kvtsubmit be killed.
  if (plat::GetPrivateTempFileName(spoolFolder.c_str(), "KVC", name, sizeof name) == 0) {
    return "cannot make the job's settings piece in " + spoolFolder + Because();
  }
  // On a failed write the temporary name is deleted, and the reason is built first, because
  // DeleteFile may change the last error that Because() reads.
  if (!WriteSettingsPieceBytes(name, bytes)) {
    const std::string reason = "cannot write the job's settings piece into " + spoolFolder + Because();
    plat::DeleteFile(name);
    return reason;
  }
  *made = PieceFile{PieceTag::StartSettings, name};
  // In edit mode the first entry is replaced in place; the file it named is dropped from the list
  // but is not deleted here.
  if (edit) {
    pieces->front() = *made;
  } else {
    pieces->insert(pieces->begin(), *made);
  }
  return std::nullopt;
}

// A failure to read or parse gives no warning rather than an error. The warning needs collate set,
// noCollate clear and copies above 999: 1200 copies give "warning: 1200 collated copies asked; at
// most 999 are made", while 999 give nothing.
std::optional<std::string> CollatedCopiesWarning(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  if (!ReadPiece(path, &bytes)) return std::nullopt;
  const std::optional<SettingsBody> settings = ReadSettingsBody(bytes);
  if (!settings || !settings->collate || settings->noCollate ||
      settings->copies <= kMaxCollatedCopies) {
    return std::nullopt;
  }
  return "warning: " + std::to_string(settings->copies) + " collated copies asked; at most " +
         std::to_string(kMaxCollatedCopies) + " are made";
}

}  // namespace kvt::frontend
