// Opening a job (see job_opening.h): settings piece fields, despooler binding, output target
// from the job record, and the despooler's start of the job.
#include "replay/job_opening.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "common/error_notice.h"
#include "common/module_directory.h"
#include "common/output_failure.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/mapping.h"
#include "platform/output_target.h"
#include "platform/spooler.h"
#include "platform/thread.h"
#include "replay/held_mutex.h"
#include "replay/job_record.h"
#include "replay/settings_piece.h"

namespace kvt::replay {
namespace {

constexpr std::uint32_t kNoticePauseMs = 500;
constexpr std::uint32_t kPrinterDocumentMode = 2;

// A whole file mapped read-only for the span of one scope; closed (view, mapping, file) by
// Close() or at the end of the scope.
class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile() { Close(); }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // False when the file cannot be opened or mapped (an empty file cannot be mapped).
  bool Open(const std::string& path, std::uint32_t access, std::uint32_t share) {
    file_ = plat::OpenFile(path.c_str(), access, share, plat::Disposition::OpenExisting);
    if (file_ == plat::kInvalidHandle) return false;
    std::uint64_t size = 0;
    if (!plat::FileSize(file_, &size) || size == 0 || size > SIZE_MAX) return false;
    mapping_ = plat::CreateFileMapping(file_, plat::kPageReadOnly, 0, nullptr);
    if (mapping_ == plat::kNoHandle) return false;
    view_ = static_cast<const unsigned char*>(plat::MapViewOfFile(mapping_, plat::kMapRead, 0, 0));
    if (view_ == nullptr) return false;
    size_ = static_cast<std::size_t>(size);
    return true;
  }

  std::span<const unsigned char> Bytes() const { return {view_, size_}; }

  void Close() {
    if (view_ != nullptr) plat::UnmapViewOfFile(view_);
    if (mapping_ != plat::kNoHandle) plat::CloseHandle(mapping_);
    if (file_ != plat::kInvalidHandle) plat::CloseHandle(file_);
    view_ = nullptr;
    mapping_ = plat::kNoHandle;
    file_ = plat::kInvalidHandle;
    size_ = 0;
  }

 private:
  plat::Handle file_ = plat::kInvalidHandle;
  plat::Handle mapping_ = plat::kNoHandle;
  const unsigned char* view_ = nullptr;
  std::size_t size_ = 0;
};

// What went wrong with a file of the job in the spool folder that the worker opens for reading
// and writing, and what to do when the folder could not be written.
std::string SpoolFileFailure(const char* what, plat::Error error) {
  std::string text = std::string(what) + " (" + plat::ErrorText(error) + ")";
  if (error == plat::Error::AccessDenied) {
    text += "; the spool folder must stay writable until the job ends";
  } else if (error == plat::Error::NotFound) {
    text += "; something removed the job's files from the spool folder: submit it again";
  }
  return text;
}

// *openError (may be null) tells why the piece could not be opened; None when it was.
std::optional<SettingsFields> ReadSettingsPiece(const std::string& path, std::uint32_t access,
                                                plat::Error* openError = nullptr) {
  MappedFile piece;
  if (!piece.Open(path, access, plat::kShareRead)) {
    if (openError != nullptr) *openError = plat::LastError();
    return std::nullopt;
  }
  return ReadSettingsFields(piece.Bytes());
}

template <class Entry>
bool Bind(plat::Module module, const char* name, Entry* entry) {
  void* address = plat::FindEntry(module, name);
  *entry = reinterpret_cast<Entry>(address);
  return address != nullptr;
}

// Loads the despooler named under its module code in the INI file and binds all seven entries.
bool BindDespooler(ReplayJob& job, const std::string& iniPath) {
  char path[260] = {};
  // A failed lookup leaves the path empty, and the load below fails on it.
  GetModulePath(0, kDespoolerModuleCode, path, sizeof path, iniPath.c_str());
  job.despooler = plat::LoadModule(path);
  if (job.despooler != nullptr) {
    DespoolerEntries& e = job.entries;
    bool bound = Bind(job.despooler, "DrvSplStartDoc", &e.startDoc);
    bound = Bind(job.despooler, "DrvSplEndDoc", &e.endDoc) && bound;
    bound = Bind(job.despooler, "DrvSplStartPage", &e.startPage) && bound;
    bound = Bind(job.despooler, "DrvSplEndPage", &e.endPage) && bound;
    bound = Bind(job.despooler, "DrvSplSetDevmode", &e.setDevmode) && bound;
    bound = Bind(job.despooler, "DrvSplClose", &e.close) && bound;
    bound = Bind(job.despooler, "DrvSplAbort", &e.abort) && bound;
    if (bound) {
      // Optional: a despooler without it has its jobs count as printed unless a notice says not.
      Bind(job.despooler, JOB_OUTCOME_ENTRY_NAME, &job.outcomeEntry);
      Bind(job.despooler, kDocumentNameEntryName, &job.documentNameEntry);
      return true;
    }
    plat::UnloadModule(job.despooler);
  }
  job.despooler = nullptr;
  job.entries = DespoolerEntries{};
  job.outcomeEntry = nullptr;
  job.documentNameEntry = nullptr;
  return false;
}

struct OutputTarget {
  plat::Handle handle = plat::kNoHandle;
  std::uint32_t spoolerJobId = 0;
  std::uint32_t kind = kOutputFile;  // as passed to the despooler, top bit included
};

OutputTarget OpenPrinterTarget(ReplayJob& job, const JobRecord& record) {
  OutputTarget target;
  target.kind = kOutputPrinter;
  if (record.launchWord & kLaunchBannerHandOff) target.kind |= kOutputBannerHandOff;
  plat::Handle printer = plat::kNoHandle;
  {
    HeldMutex spool(job.context->spoolMutex);
    printer = plat::OpenPrinter(record.printerName.c_str());
  }
  if (printer == plat::kNoHandle) {
    const plat::Error error = plat::LastError();
    // Configuration that others could change is refused with what to do about it.
    const std::string untrusted = error == plat::Error::AccessDenied
                                      ? plat::PrinterConfigurationProblem(record.printerName.c_str())
                                      : std::string();
    job.openFailure = !untrusted.empty() ? untrusted
                                         : "the printer " + record.printerName +
                                               " could not be opened (" + plat::ErrorText(error) +
                                               ")";
    return target;
  }
  plat::DocumentInfo document;
  document.documentName = record.documentName.c_str();
  document.outputFile = record.output.c_str();
  document.dataType = "RAW";
  document.mode = (record.optionWord & kOptionBanner) ? kPrinterDocumentMode : 0;
  {
    HeldMutex spool(job.context->spoolMutex);
    target.spoolerJobId = plat::StartDocPrinter(printer, document);
  }
  if (target.spoolerJobId == 0) {
    const plat::Error error = plat::LastError();
    // The local spooler keeps its job counter in the user's state folder.
    const std::string state =
        error == plat::Error::AccessDenied ? plat::MakeStateFolder() : std::string();
    // Otherwise name the file or port it went to: a refusal of a link says which one to remove.
    plat::PrinterInfo info{};
    std::string where;
    if (!record.output.empty()) {
      where = " (output " + record.output + ")";
    } else if (plat::GetPrinterInfo(printer, &info) && info.portName[0] != '\0') {
      where = " (port " + std::string(info.portName) + ")";
    }
    job.openFailure = !state.empty() ? state
                                     : "the spooler refused to start a document on " +
                                           record.printerName + where + " (" +
                                           plat::ErrorText(error) + "); " +
                                           std::string(DescribeOutputFailure(error).toDo);
    plat::ClosePrinter(printer);
    return target;
  }
  target.handle = printer;
  return target;
}

void TakeJobTexts(ReplayJob& job, const JobRecord& record) {
  job.documentName = record.documentName;
  job.destination = IsFileOutput(record.output) ? record.output : record.printerName;
}

// Reads the job record once and deletes it, and opens the output target it names.
OutputTarget OpenOutputTarget(ReplayJob& job) {
  OutputTarget target;
  std::optional<JobRecord> record;
  plat::Error recordError = plat::Error::None;
  {
    MappedFile file;
    if (file.Open(job.jobRecordPath, plat::kGenericRead | plat::kGenericWrite, plat::kShareNone)) {
      record = ReadJobRecord(file.Bytes());
    } else {
      recordError = plat::LastError();
    }
  }
  if (record) {
    TakeJobTexts(job, *record);
    if (record->optionWord & kOptionBanner) {
      job.flags.fetch_or(kJobSetBanner);
    } else {
      job.flags.fetch_and(~kJobSetBanner);
    }
    const bool noOutput = (job.flags.load() & kJobNoOutput) != 0;
    if (noOutput || IsFileOutput(record->output)) {
      if (!noOutput) {
        // Write-only (nothing reads it): a FIFO then fails when its reader goes, instead of
        // taking the server for its reader. A file appears under its name only once printed.
        const plat::Handle file = plat::OpenOutputTarget(record->output.c_str());
        if (file != plat::kInvalidHandle) {
          target.handle = file;
        } else {
          const plat::Error error = plat::LastError();
          job.openFailure = "the output " + record->output + " could not be opened (" +
                            plat::ErrorText(error) + "); " +
                            std::string(DescribeOutputFailure(error).toDo);
        }
      }
    } else {
      target = OpenPrinterTarget(job, *record);
    }
  }
  if (!record) {
    job.openFailure = recordError == plat::Error::None
                          ? "the job record could not be read"
                          : SpoolFileFailure("the job record could not be opened", recordError);
  }
  plat::DeleteFile(job.jobRecordPath.c_str());
  return target;
}

}  // namespace

bool ReadJobTexts(ReplayJob& job) {
  MappedFile file;
  if (!file.Open(job.jobRecordPath, plat::kGenericRead, plat::kShareRead)) return false;
  const std::optional<JobRecord> record = ReadJobRecord(file.Bytes());
  if (record) TakeJobTexts(job, *record);
  return record.has_value();
}

std::string IniPathOfSettingsPiece(const std::string& settingsPath) {
  std::optional<SettingsFields> fields = ReadSettingsPiece(settingsPath, plat::kGenericRead);
  return fields ? fields->iniPath : std::string();
}

bool OpenJob(ReplayJob& job, const std::string& settingsPath, std::string* iniPath) {
  plat::Error error = plat::Error::None;
  std::optional<SettingsFields> fields =
      ReadSettingsPiece(settingsPath, plat::kGenericRead | plat::kGenericWrite, &error);
  if (!fields) {
    job.openFailure = error == plat::Error::None
                          ? "the job's settings piece could not be read"
                          : SpoolFileFailure("the job's settings piece could not be opened", error);
    return false;
  }
  *iniPath = fields->iniPath;
  if (fields->modeWord == kModeNoOutput) {
    job.flags.fetch_or(kJobNoOutput);
  } else {
    job.flags.fetch_and(~kJobNoOutput);
  }

  if (!BindDespooler(job, *iniPath)) {
    job.openFailure = "the despooler named in " + *iniPath + " could not be loaded";
    job.openNotice = kNoticeModuleOrMemory;
    ErrorNotice(iniPath->c_str(), kNoticeModuleOrMemory);
    plat::SleepMs(kNoticePauseMs);
    return false;
  }

  const OutputTarget target = OpenOutputTarget(job);
  job.outputHandle = target.handle;
  job.outputKind = target.kind & ~kOutputBannerHandOff;
  if (target.handle == plat::kNoHandle && (job.flags.load() & kJobNoOutput) == 0) {
    job.openNotice = kNoticeOutputTarget;
    ErrorNotice(iniPath->c_str(), kNoticeOutputTarget);
    plat::SleepMs(kNoticePauseMs);
    return false;
  }

  job.despoolJob = job.entries.startDoc(target.handle, target.spoolerJobId, target.kind);
  if (job.despoolJob == nullptr) {
    JobOutcomeRecord refusal{};
    job.openFailure = job.outcomeEntry != nullptr && job.outcomeEntry(nullptr, &refusal) != 0
                          ? std::string(refusal.reason, strnlen(refusal.reason, sizeof refusal.reason))
                          : "the despooler could not start the job";
    plat::SleepMs(kNoticePauseMs);
    return false;
  }
  // A printer job's name comes from its spooler job; a file job's from its record.
  if (job.outputKind != kOutputPrinter && job.documentNameEntry != nullptr) {
    job.documentNameEntry(job.despoolJob, job.documentName.c_str());
  }
  if (job.entries.setDevmode(job.despoolJob, settingsPath.c_str(), kFirstSettings) == 0) {
    job.openFailure = "the despooler refused the job's settings";
    plat::SleepMs(kNoticePauseMs);
    return false;
  }
  return true;
}

}  // namespace kvt::replay
