// Binding the job-control module and the output channel library: both are found through the
// module directory with the job's INI file and stay loaded until the job is closed.
#include "despool/job_modules.h"

#include <cstdint>

#include "common/error_notice.h"
#include "common/module_directory.h"
#include "despool/outcome.h"
#include "platform/module.h"
#include "platform/paths.h"

namespace kvt {
namespace {

constexpr std::uint16_t kJobControlModuleCode = 28;
constexpr std::uint16_t kOutputModuleCode = 10;
constexpr std::uint16_t kStartPrinterOrdinal = 1;

// Loads the module named under `code` unless the job holds it already (a second binding of
// the same job must not take a second reference that nothing would release).
bool LoadNamedModule(const DespoolJob& job, std::uint16_t code, plat::Module* module) {
  if (*module != nullptr) return true;
  char path[plat::kMaxPath];
  if (!GetModulePath(0, code, path, sizeof path, job.iniPath)) return false;
  *module = plat::LoadModule(path);
  return *module != nullptr;
}

template <typename Entry>
Entry EntryAt(plat::Module module, std::uint16_t ordinal) {
  return reinterpret_cast<Entry>(plat::FindEntryByOrdinal(module, ordinal));
}

bool BindJobControl(DespoolJob& job) {
  if (!LoadNamedModule(job, kJobControlModuleCode, &job.jobControlLibrary)) return false;
  const auto open = EntryAt<JobControlOpenSettingsEntry>(job.jobControlLibrary,
                                                         JOB_CONTROL_OPEN_SETTINGS_ORDINAL);
  const auto close = EntryAt<JobControlCloseSettingsEntry>(job.jobControlLibrary,
                                                           JOB_CONTROL_CLOSE_SETTINGS_ORDINAL);
  const auto third = EntryAt<JobControlOrdinal3Entry>(job.jobControlLibrary,
                                                      JOB_CONTROL_ORDINAL_3);
  const auto page = EntryAt<JobControlPageEntry>(job.jobControlLibrary,
                                                 JOB_CONTROL_PAGE_ORDINAL);
  // All four or none: the worker relies on a bound job having every entry.
  if (open == nullptr || close == nullptr || third == nullptr || page == nullptr) return false;
  job.jcOpenSettings = open;
  job.jcCloseSettings = close;
  job.jcOrdinal3 = third;
  job.jcPage = page;
  return true;
}

bool BindOutput(DespoolJob& job) {
  if (!LoadNamedModule(job, kOutputModuleCode, &job.outputLibrary)) return false;
  job.startOutput = EntryAt<OutputStartPrinterEntry>(job.outputLibrary, kStartPrinterOrdinal);
  return job.startOutput != nullptr;
}

}  // namespace

bool BindJobModules(DespoolJob& job) {
  if (BindJobControl(job) && BindOutput(job)) return true;
  RaiseJobNotice(job, kNoticeReplay);
  return false;
}

}  // namespace kvt
