// Page emission: every page record of one sheet goes to the job-control module, after the
// module has been given the settings the page was rendered with; the pieces of a sheet are
// deleted after its last emission.
//
// The records are read with the index grammar only, and never past the last complete byte
// that the worker found: a record that does not fit the grammar there is damage (Failed).
#include "despool/emission.h"

#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "common/byte_order.h"
#include "despool/job_progress.h"
#include "despool/outcome.h"
#include "despool/page_index_records.h"
#include "despool/settings_body.h"
#include "despool/spool_files.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/mapping.h"

namespace kvt {
namespace {

using Kind = IndexRecord::Kind;

std::span<const unsigned char> CompleteRecords(const EmissionState& state) {
  return {state.records, state.lastComplete + 1};
}

// A name read from the records or a header is NUL-terminated where it lies, so it can be
// joined as it is.
bool JoinSpoolName(char (&out)[plat::kMaxPath], const DespoolJob& job, std::string_view name) {
  return JoinPath(out, sizeof out, job.spoolFolder, name.data());
}

enum class HeaderLoad { Loaded, NotMapped, Failed };

// Copies the page piece's header into the state and gives the piece the job-level linked-file
// values (unless only the first page carries them and this page does not). A piece that
// cannot be opened, or is shorter than its header, fails; one that cannot be mapped is
// emitted without loading, as before (the caller fails it where it had to name the settings).
HeaderLoad LoadPageHeader(const DespoolJob& job, EmissionState& state, const char* path) {
  const plat::Handle file =
      plat::OpenFile(path, plat::kGenericRead | plat::kGenericWrite, plat::kShareNone,
                     plat::Disposition::OpenExisting, plat::kAttributeTemporary);
  if (file == plat::kInvalidHandle) return HeaderLoad::Failed;
  const plat::OwnedHandle closeFile(file);
  std::uint64_t size = 0;
  if (!plat::FileSize(file, &size) || size < kPageHeaderSize) return HeaderLoad::Failed;

  const plat::Handle mapping =
      plat::CreateFileMapping(file, plat::kPageReadWrite, kPageHeaderSize, nullptr);
  if (mapping == plat::kNoHandle) return HeaderLoad::NotMapped;
  const plat::OwnedHandle closeMapping(mapping);
  void* view = plat::MapViewOfFile(mapping, plat::kMapRead | plat::kMapWrite, 0, kPageHeaderSize);
  if (view == nullptr) return HeaderLoad::NotMapped;

  auto* header = static_cast<unsigned char*>(view);
  std::memcpy(state.pageHeader, header, kPageHeaderSize);
  const bool keepsItsOwn = (job.flags.load() & JobFlag::LinkFirstPageOnly) != 0 &&
                           LoadLe32(header + header::kLinkFlag) == 0;
  if (!keepsItsOwn) {
    for (unsigned char* target : {state.pageHeader, header}) {
      StoreLe32(target + header::kLinkFlag, job.jobLinkFlag);
      std::memcpy(target + header::kLinkBlock, job.jobLinkBlock, kLinkBlockSize);
    }
  }
  plat::UnmapViewOfFile(view);
  return HeaderLoad::Loaded;
}

// Reads a settings piece's body: the piece must hold the whole body after its signature.
bool ReadSettingsBody(const char* path, unsigned char (&body)[kSettingsBodySize]) {
  const plat::Handle file = OpenSignedFile(path, plat::kGenericRead, plat::kShareRead,
                                           plat::Disposition::OpenExisting);
  if (file == plat::kInvalidHandle) return false;
  const plat::OwnedHandle closeFile(file);
  std::uint32_t done = 0;
  return plat::ReadFile(file, body, sizeof body, &done) && done == sizeof body;
}

// The settings check at the first page loaded in a call: the module gets the settings piece
// named in the page's header, unless it already has them. False when the header's name is
// damaged or the piece cannot be read.
bool UseHeaderSettings(DespoolJob& job, EmissionState& state, std::uint32_t remainingCopies) {
  std::string_view name;
  if (!ReadHeaderName({state.pageHeader + header::kSettingsName, header::kSettingsNameSize},
                      &name)) {
    return false;
  }
  const std::uint32_t flags = job.flags.load();
  if (name != state.settingsName) {
    char path[plat::kMaxPath];
    unsigned char body[kSettingsBodySize];
    if (!JoinSpoolName(path, job, name) || !ReadSettingsBody(path, body)) return false;
    std::memcpy(state.settingsName, name.data(), name.size());
    state.settingsName[name.size()] = '\0';
    std::memcpy(state.settingsBody, body, sizeof body);
    // Collated copies load the piece again at the start of each copy.
    if (job.copies <= 1 || (flags & JobFlag::Collate) == 0 || remainingCopies == 0) {
      DeleteSpoolFile(job, path);
    }
    if (job.jobControlHandle != 0) {
      const WorkerCallMark mark(job, WorkerCall::Settings);
      job.jcCloseSettings(job.jobControlHandle);
      job.jobControlHandle = 0;
    }
  }
  if (job.jobControlHandle == 0) {
    if ((flags & (JobFlag::Collate | JobFlag::FormOutput)) != 0) {
      StoreLe16(state.settingsBody + body::kCopies, 1);
    }
    if ((flags & JobFlag::DoubleSheet) != 0 && (flags & JobFlag::ReverseOrder) != 0) {
      const auto word = body::U16(state.settingsBody, body::kDuplexWord);
      StoreLe16(state.settingsBody + body::kDuplexWord, static_cast<std::uint16_t>(word & ~0x100u));
    }
    const WorkerCallMark mark(job, WorkerCall::Settings);
    job.jobControlHandle =
        job.jcOpenSettings(state.settingsBody, 0, job.outputChannel, 0, 0);
  }
  return true;
}

// The sheet's page pieces, from its first record to the first record that is not a page.
void DeletePagePieces(const DespoolJob& job, std::span<const unsigned char> records,
                      std::size_t at) {
  for (IndexRecord record = ReadIndexRecord(records, at); record.kind == Kind::Page;
       at += record.size, record = ReadIndexRecord(records, at)) {
    char path[plat::kMaxPath];
    if (!record.name.empty() && JoinSpoolName(path, job, record.name)) {
      DeleteSpoolFile(job, path);
    }
  }
}

// The output channel has given up (a write failed): every later page would be lost.
bool OutputBroken(const DespoolJob& job) {
  return job.outputChannel != nullptr && (job.outputChannel->mode & OUTPUT_MODE_OPEN) == 0;
}

}  // namespace

EmitResult EmitSheet(DespoolJob& job, EmissionState& state, bool loadSettings,
                     std::uint32_t remainingCopies) {
  if (state.records == nullptr) return EmitResult::Failed;
  const std::span<const unsigned char> records = CompleteRecords(state);
  const std::size_t sheetStart = state.cursor;
  const bool lastEmission = job.copies <= 1 || remainingCopies == 0;
  const std::uint32_t disposable = lastEmission && !job.HasFlag(JobFlag::KeepFiles) ? 1 : 0;
  bool settingsDue = true;

  // The named page that blank pages load for: found once per sheet, so that a run of blank
  // pages costs one look-ahead, not one each.
  std::size_t namedAt = 0;
  std::string_view namedName;
  // The record whose piece was loaded last; loading it again would change nothing.
  std::size_t loadedAt = records.size();

  std::size_t cursor = sheetStart;
  IndexRecord page = ReadIndexRecord(records, cursor);
  if (page.kind != Kind::Page) return EmitResult::Failed;
  for (;;) {
    if (job.StopAsked()) return EmitResult::StopRequested;
    char pagePath[plat::kMaxPath];
    const char* handedPath = nullptr;
    std::size_t loadAt = cursor;
    std::string_view loadName = page.name;
    if (!page.name.empty()) {
      if (!JoinSpoolName(pagePath, job, page.name)) return EmitResult::Failed;
      handedPath = pagePath;
    } else if (loadSettings) {
      // A blank page can stand before the real pages of an arranged sheet: the settings come
      // from the next named page of the sheet, and when there is none, nothing is loaded.
      if (namedAt <= cursor) {
        std::size_t at = cursor + page.size;
        for (;;) {
          const IndexRecord next = ReadIndexRecord(records, at);
          if (next.kind == Kind::EndOfSheet) break;
          if (next.kind != Kind::Page) return EmitResult::Failed;
          if (!next.name.empty()) {
            namedAt = at;
            namedName = next.name;
            break;
          }
          at += next.size;
        }
        if (namedAt <= cursor) loadSettings = false;
      }
      loadAt = namedAt;
      loadName = namedName;
    }

    if (loadSettings && loadAt != loadedAt) {
      char loadPath[plat::kMaxPath];
      if (!JoinSpoolName(loadPath, job, loadName)) return EmitResult::Failed;
      const HeaderLoad load = LoadPageHeader(job, state, loadPath);
      if (load == HeaderLoad::Failed) return EmitResult::Failed;
      // Without its header the page's settings are unknown: the header held from an earlier
      // sheet names that sheet's settings, which may not be this page's.
      if (load == HeaderLoad::NotMapped && settingsDue &&
          state.pageHeader[header::kSettingsName] != 0) {
        return EmitResult::Failed;
      }
      loadedAt = loadAt;
      if (settingsDue) {
        settingsDue = false;
        if (!UseHeaderSettings(job, state, remainingCopies)) return EmitResult::Failed;
      }
    }

    const std::uint32_t pageNumber = ++job.pagesHanded;
    bool taken = false;
    {
      const WorkerCallMark mark(job, WorkerCall::Page);
      taken = job.jcPage(job.jobControlHandle, handedPath, disposable, 0) != 0;
    }
    // The channel closes itself at its first failed write, whatever the module answers then.
    if (OutputBroken(job)) {
      FailJobOutput(job, plat::LastError(), pageNumber);
      return EmitResult::OutputFailed;
    }
    if (!taken) {
      FailJobOutcome(job, "page " + std::to_string(pageNumber) +
                              ": the job-control module refused it", pageNumber);
      return EmitResult::Refused;
    }
    CountProgress(job, &JobProgress::pagesPrinted);

    cursor += page.size;
    const IndexRecord next = ReadIndexRecord(records, cursor);
    if (next.kind == Kind::EndOfSheet) break;
    if (next.kind != Kind::Page) return EmitResult::Failed;
    page = next;
  }

  state.cursor = cursor;
  ++job.sheetsEmitted;
  CountProgress(job, &JobProgress::sheetsPrinted);
  if (lastEmission) DeletePagePieces(job, records, sheetStart);
  return EmitResult::Emitted;
}

}  // namespace kvt
