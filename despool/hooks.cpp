// The feature-module hooks. Both modules are looked up afresh for every call, loaded for it
// and unloaded after it; a module that is not there is no error.
#include "despool/hooks.h"

#include "common/error_notice.h"
#include "despool/outcome.h"
#include "despool/resources.h"
#include "despool/settings_body.h"

namespace kvt {

void RunJobLanguageHook(DespoolJob& job, bool start) {
  const HeldModule language(LoadDriverModule(kJobLanguageModuleCode, job.iniPath));
  if (!language) return;  // the job runs without job-language commands
  const HeldModule resources(LoadResourceModule(job.iniPath));
  if (!resources) {
    RaiseJobNotice(job, kNoticeReplay);
    return;
  }
  HeldBlock modelData(LoadDriverResource(resources.get(),
                                         body::U16(job.documentSettings, body::kModelId),
                                         RESOURCE_TYPE_MODEL_DATA));
  if (!modelData) {
    RaiseJobNotice(job, kNoticeReplay);
    return;
  }

  JobDetails& details = job.jobDetails;
  if (start) {
    OutputChannel* channel = job.outputChannel;
    details.channel = channel;
    details.settings = job.documentSettings;
    details.printfEntry = channel != nullptr ? channel->table.outPrintf : nullptr;
    details.writeStringEntry = channel != nullptr ? channel->table.outWriteString : nullptr;
    details.reserved0 = 0;
    details.reserved1 = 0;
    details.jobId = job.jobId;
  }
  details.modelData = modelData.get();
  const auto entry = reinterpret_cast<JobLanguageEntry>(plat::FindEntryByOrdinal(
      language.get(), start ? JOB_LANGUAGE_START_ORDINAL : JOB_LANGUAGE_END_ORDINAL));
  if (entry != nullptr) entry(&details);  // a missing entry is skipped silently
  // The copy lives for the one call only.
  details.modelData = nullptr;
}

void NotifyFormAbort(DespoolJob& job) {
  if (!job.HasFlag(JobFlag::FormOutput)) return;  // no form was prepared for this job
  const HeldModule form(LoadDriverModule(kFormModuleCode, job.iniPath));
  if (!form) return;
  const auto abort =
      reinterpret_cast<FormAbortEntry>(plat::FindEntryByOrdinal(form.get(), FORM_ABORT_ORDINAL));
  if (abort != nullptr) abort(job.formAbortValue, job.formFilePath);
}

}  // namespace kvt
