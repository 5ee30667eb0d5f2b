// Device-mode interpretation: what a settings body asks of the job (collation, double sheets,
// pages per sheet and their arrangement, form output), the form layout handed to the form
// module, and the paper areas computed from the resource module.
#include "despool/layout.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "common/byte_order.h"
#include "common/error_notice.h"
#include "despool/outcome.h"
#include "despool/paper_resources.h"
#include "despool/resources.h"
#include "despool/settings_body.h"
#include "platform/files.h"

namespace kvt {
namespace {

constexpr std::uint16_t kFormOutputKind = 2;
constexpr std::uint16_t kScaleFloor = 50;
constexpr std::uint16_t kScaleCeiling = 200;
constexpr std::uint32_t kFormOffsetSize = 4;

bool Refuse(const DespoolJob& job, std::uint16_t notice) {
  RaiseJobNotice(job, notice);
  return false;
}

// Pages per sheet named by a valid layout selector (1 when there is none), and whether the
// selector arranges the pages.
struct SheetLayout {
  std::uint32_t pagesPerSheet = 1;
  bool arranged = false;
};
SheetLayout SheetLayoutOf(const unsigned char* bodyBytes) {
  if ((bodyBytes[body::kLayoutBits] & body::kLayoutSelectorValidBit) == 0) return {};
  switch (body::U16(bodyBytes, body::kLayoutSelector)) {
    case 1: return {2, false};
    case 2: return {2, true};
    case 3: return {4, false};
    default: return {};
  }
}

std::uint16_t PagesPerSheetCode(const unsigned char* bodyBytes) {
  const SheetLayout layout = SheetLayoutOf(bodyBytes);
  return layout.pagesPerSheet == 1 ? 0 : static_cast<std::uint16_t>(layout.pagesPerSheet);
}

std::uint16_t ScaleOf(const unsigned char* bodyBytes) {
  const std::uint16_t scale = body::U16(bodyBytes, body::kScale);
  if ((bodyBytes[body::kLayoutBits] & body::kBoundedScaleBit) == 0) return scale;
  const std::uint16_t bounded = std::min(scale, body::U16(bodyBytes, body::kScaleBound));
  return std::clamp(bounded, kScaleFloor, kScaleCeiling);
}

std::uint16_t FinishingCodeOf(const unsigned char* bodyBytes) {
  constexpr unsigned kBit5 = 0x20;
  constexpr unsigned kBit6 = 0x40;
  const std::uint16_t selector = body::U16(bodyBytes, body::kFinishingSelector);
  if (selector == 0) return 3;
  if (body::U16(bodyBytes, body::kSides) == 2) return selector == 2 ? 2 : 0;
  const std::uint16_t bits = body::U16(bodyBytes, body::kFinishingBits);
  if ((bits & kBit5) == 0) return 32;
  return (bits & kBit6) != 0 ? 0 : 16;
}

// Points the job's output at the form file that the form module prepares. On failure the
// job's output state (output handle, copies, flags, form file path) stays as it was.
bool SetUpFormOutput(DespoolJob& job, const unsigned char* bodyBytes) {
  HeldModule form(LoadDriverModule(kFormModuleCode, job.iniPath));
  if (!form) return Refuse(job, kNoticeReplay);
  FormLayout layout;
  if (!BuildFormLayout(job, &layout, bodyBytes)) return false;
  const auto prepare = reinterpret_cast<FormPrepareEntry>(
      plat::FindEntryByOrdinal(form.get(), FORM_PREPARE_ORDINAL));
  if (prepare == nullptr) return Refuse(job, kNoticeReplay);

  char previousPath[sizeof job.formFilePath];
  std::memcpy(previousPath, job.formFilePath, sizeof previousPath);
  const auto fail = [&](std::uint16_t notice) {
    std::memcpy(job.formFilePath, previousPath, sizeof previousPath);
    return Refuse(job, notice);
  };
  const std::uint32_t prepared = prepare(&layout, job.jobDetails.documentName,
                                         body::U32(bodyBytes, body::kFormValue),
                                         job.formFilePath);
  form.reset();
  if (prepared == 0) return fail(kNoticeFormLayout);
  // The path comes from outside: it must end inside its buffer.
  if (std::memchr(job.formFilePath, '\0', sizeof job.formFilePath) == nullptr) {
    return fail(kNoticeReplay);
  }

  const plat::Handle file =
      plat::OpenOwnedFile(job.formFilePath, plat::kGenericRead | plat::kGenericWrite,
                          plat::kShareNone);
  if (file == plat::kInvalidHandle) return fail(kNoticeReplay);
  unsigned char offset[kFormOffsetSize];
  std::uint32_t read = 0;
  if (!plat::ReadFile(file, offset, sizeof offset, &read) || read != sizeof offset ||
      !plat::SeekFile(file, LoadLe32(offset), plat::SeekFrom::Begin, nullptr)) {
    plat::CloseHandle(file);
    return fail(kNoticeReplay);
  }

  // The caller's handle is dropped, not closed: it stays the caller's.
  job.outputHandle = file;
  job.copies = 1;
  std::uint32_t flags = job.flags.load();
  while (!job.flags.compare_exchange_weak(
      flags, (flags & ~(JobFlag::Collate | JobFlag::ReverseOrder)) | JobFlag::FormOutput)) {
  }
  return true;
}

}  // namespace

bool ApplySettingsLayout(DespoolJob& job, const unsigned char* bodyBytes, bool first) {
  const unsigned layoutBits = bodyBytes[body::kLayoutBits];
  if (first) {
    if (body::U16(bodyBytes, body::kCollateRequest) == 1 &&
        (bodyBytes[body::kOptionBits] & body::kNoCollateBit) == 0) {
      job.SetFlags(JobFlag::Collate);
    } else {
      job.copies = 1;
      job.ClearFlags(JobFlag::Collate);
    }
    if ((layoutBits & body::kDoubleSheetBit) != 0) {
      job.SetFlags(JobFlag::DoubleSheet);
    } else {
      job.ClearFlags(JobFlag::DoubleSheet);
    }
  }

  const SheetLayout layout = SheetLayoutOf(bodyBytes);
  if (layout.arranged) {
    job.arrangement = body::U16(bodyBytes, body::kArrangement);
    job.SetFlags(JobFlag::Arranged);
  } else {
    job.ClearFlags(JobFlag::Arranged);
  }
  job.pagesPerSheet = layout.pagesPerSheet * (job.HasFlag(JobFlag::DoubleSheet) ? 2 : 1);

  // Form output is set up once per job; later settings asking for it change nothing. Once the
  // first page is indexed the worker owns the output target: moving it to a form file then
  // would race with the worker's writes and split the job's output, so the request is ignored.
  const bool outputStarted = job.workerThread != plat::kNoHandle || IsOpenFile(job.indexFile);
  if (body::U16(bodyBytes, body::kFormOutput) != kFormOutputKind ||
      job.HasFlag(JobFlag::FormOutput) || outputStarted) {
    return true;
  }
  return SetUpFormOutput(job, bodyBytes);
}

bool BuildFormLayout(DespoolJob& job, FormLayout* out, const unsigned char* bodyBytes) {
  *out = FormLayout{};
  out->orientation = body::U16(bodyBytes, body::kOrientation) == 1 ? 1 : 2;
  out->pagesPerSheetCode = PagesPerSheetCode(bodyBytes);
  out->constantTwo = 2;
  out->bodyWord652 = body::U16(bodyBytes, body::kCompared652);
  out->sidesCode = body::U16(bodyBytes, body::kSides) == 2 ? 1 : 2;
  out->bodyWord710 = body::U16(bodyBytes, body::kWord710);
  out->modelId = body::U16(bodyBytes, body::kModelId);
  out->finishingCode = FinishingCodeOf(bodyBytes);
  const auto paper = [&](PaperArea* area, std::size_t codeOffset, std::size_t unitOffset) {
    return ComputePaperArea(body::U16(bodyBytes, codeOffset), job, area, out->modelId,
                            body::U16(bodyBytes, unitOffset),
                            body::U16(bodyBytes, unitOffset + 2),
                            body::U16(bodyBytes, unitOffset + 4));
  };
  if (!paper(&out->firstPaper, body::kFirstPaperCode, body::kFirstPaperUnit)) return false;
  out->scale = ScaleOf(bodyBytes);
  return paper(&out->secondPaper, body::kSecondPaperCode, body::kSecondPaperUnit);
}

bool ComputePaperArea(std::uint16_t paperCode, DespoolJob& job, PaperArea* out,
                      std::uint16_t modelId, std::uint16_t unitFlag, std::uint16_t width,
                      std::uint16_t height) {
  // The resource module stays loaded for this one computation only.
  const HeldModule resources(LoadResourceModule(job.iniPath));
  if (!resources) return Refuse(job, kNoticeReplay);
  std::uint32_t size = 0;
  const HeldBlock modelData(
      LoadDriverResource(resources.get(), modelId, RESOURCE_TYPE_MODEL_DATA, &size));
  const std::optional<ModelMetrics> model =
      modelData ? ReadModelMetrics({modelData.get(), size}) : std::nullopt;
  if (!model) return Refuse(job, kNoticeReplay);

  if (IsUserDefinedPaper(paperCode)) {
    *out = UserDefinedPaperArea(paperCode, *model, unitFlag, width, height);
    return true;
  }
  const HeldBlock tableCopy(LoadDriverResource(resources.get(), RESOURCE_ID_PAPER_TABLE,
                                               RESOURCE_TYPE_PAPER_TABLE, &size));
  const std::optional<PaperTable> table =
      tableCopy ? PaperTable::Open({tableCopy.get(), size}) : std::nullopt;
  if (!table) return Refuse(job, kNoticeReplay);
  *out = StandardPaperArea(paperCode, *model, table->Divisor(), table->Find(paperCode));
  return true;
}

}  // namespace kvt
