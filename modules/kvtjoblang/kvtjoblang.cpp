// kvtjoblang: the driver family's job-language module (module code 11, QjbGenModule) as this
// system ships it. The despooler calls entry 11 before the job's first page and entry 12
// after its last, each with the job details (kvt/job_details.h); the module writes one
// job-language line each time into the job's output channel, through the two write entries
// that the details carry:
//
//   @KVT JOB-LANGUAGE 1                                       (writeStringEntry, start only)
//   @KVT JOB START ID=<job id> DOCUMENT="<name>" USER="<name>" COPIES=<settings copies word>
//        RESOLUTION=<dpi>x<dpi>                               (printfEntry, on one line)
//   @KVT JOB END ID=<job id> PAGES=<total pages>              (printfEntry)
//
// Names are written with every '"' and control character turned into '?', so that a document
// name cannot end the line or forge a command. RESOLUTION comes from the ModelData copy
// (0x0 when the details carry none). Neither entry throws; both return 1.
//
// For tests, KVT_JL_LOG names a file that gets one line per event: "loaded" and "unloaded" as
// the module is loaded and unloaded, "start <job id> model=<dpi>x<dpi>" and
// "end <job id> pages=<total pages> model=<dpi>x<dpi>" for the calls. Built with
// KVT_JOB_LANGUAGE_START_ONLY the module lacks entry 12.
#include <cstdint>
#include <exception>
#include <string>

#include "kvt/job_details.h"
#include "modules/module_support.h"
#include "platform/module_exports.h"

namespace {

constexpr const char* kLogVariable = "KVT_JL_LOG";
void Log(const std::string& line) noexcept { kvt::modules::AppendLogLine(kLogVariable, line); }
const kvt::modules::LoadWitness witness(kLogVariable);

std::uint16_t U16(const std::uint8_t* bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

struct Resolution {
  std::uint32_t horizontal = 0;
  std::uint32_t vertical = 0;
};
Resolution ResolutionOf(const JobDetails& details) {
  if (details.modelData == nullptr) return {};
  return {U16(details.modelData, MODEL_DATA_HORIZONTAL_RESOLUTION),
          U16(details.modelData, MODEL_DATA_VERTICAL_RESOLUTION)};
}

std::string ModelText(const Resolution& resolution) {
  return std::to_string(resolution.horizontal) + "x" + std::to_string(resolution.vertical);
}

// A text field of the details, cut at its end and made safe inside a quoted value.
std::string Quotable(const char* text, std::size_t size) {
  std::string result;
  for (std::size_t i = 0; i < size && text[i] != '\0'; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    result += c < 0x20 || c == 0x7F || c == '"' ? '?' : static_cast<char>(c);
  }
  return result;
}

std::uint32_t StartEntry(JobDetails* details) noexcept {
  if (details == nullptr) return 1;
  try {
    const Resolution resolution = ResolutionOf(*details);
    Log("start " + std::to_string(details->jobId) + " model=" + ModelText(resolution));
    if (details->channel == nullptr || details->printfEntry == nullptr ||
        details->writeStringEntry == nullptr) {
      return 1;
    }
    const std::string document = Quotable(details->documentName, sizeof details->documentName);
    const std::string user = Quotable(details->userName, sizeof details->userName);
    // The copies word of the settings body, signed, passed as a whole 32-bit argument.
    const std::int32_t copies =
        details->settings != nullptr ? static_cast<std::int16_t>(U16(details->settings, 40)) : 0;
    details->writeStringEntry(details->channel, "@KVT JOB-LANGUAGE 1\n");
    details->printfEntry(details->channel,
                         "@KVT JOB START ID=%ul DOCUMENT=\"%s\" USER=\"%s\" COPIES=%l "
                         "RESOLUTION=%ulx%ul\n",
                         details->jobId, document.c_str(), user.c_str(), copies,
                         resolution.horizontal, resolution.vertical);
  } catch (const std::exception&) {
  }
  return 1;
}

#ifndef KVT_JOB_LANGUAGE_START_ONLY
std::uint32_t EndEntry(JobDetails* details) noexcept {
  if (details == nullptr) return 1;
  try {
    Log("end " + std::to_string(details->jobId) + " pages=" + std::to_string(details->totalPages) +
        " model=" + ModelText(ResolutionOf(*details)));
    if (details->channel == nullptr || details->printfEntry == nullptr) return 1;
    details->printfEntry(details->channel, "@KVT JOB END ID=%ul PAGES=%ul\n", details->jobId,
                         details->totalPages);
  } catch (const std::exception&) {
  }
  return 1;
}
#endif

const KvtExport kExports[] = {
    {JOB_LANGUAGE_START_ORDINAL, nullptr, reinterpret_cast<void*>(&StartEntry)},
#ifndef KVT_JOB_LANGUAGE_START_ONLY
    {JOB_LANGUAGE_END_ORDINAL, nullptr, reinterpret_cast<void*>(&EndEntry)},
#endif
};

}  // namespace

static_assert(JOB_LANGUAGE_END_ORDINAL == JOB_LANGUAGE_START_ORDINAL + 1);
extern "C" KVT_MODULE_EXPORT const KvtExportTable kvt_export_table = {
    kKvtExportMagic, 1, JOB_LANGUAGE_START_ORDINAL, 2, sizeof kExports / sizeof kExports[0],
    kExports, 0, nullptr,
};
