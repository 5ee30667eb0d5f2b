// Page emission: one sheet of the page index handed to the job-control module, with the
// settings each page was rendered with, and the deletion of pieces no longer needed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "despool/job.h"

namespace kvt {

struct EmissionState {
  const unsigned char* records = nullptr;  // first record byte of the mapped index
  std::size_t cursor = 0;                  // offset of the current byte in `records`
  std::size_t lastComplete = 0;            // offset of the last 255 or 254 found
  unsigned char pageHeader[kPageHeaderSize] = {};
  unsigned char settingsBody[kSettingsBodySize] = {};
  char settingsName[plat::kMaxPath] = {};  // empty at start and at each collated copy
};

// Failed: a piece could not be opened or read, or the records are damaged (the worker raises
// notice 505). Refused: the job-control module refused a page (505 too). OutputFailed: the
// output channel gave up on a write (notice 507). StopRequested: the job's close asked the
// worker to stop between two pages. Refused and OutputFailed have put their reason into the
// job's outcome.
enum class EmitResult { Failed = 0, Emitted = 1, Refused = 2, StopRequested = 3, OutputFailed = 4 };

// Emits the sheet whose first page record's type byte is at state.cursor; on Emitted the
// cursor stands on the sheet's 255. Reads no record byte past state.lastComplete. With
// `remainingCopies` 0, or when the despooler makes no copies, the sheet's page pieces are
// deleted afterwards (unless the job keeps its files).
EmitResult EmitSheet(DespoolJob& job, EmissionState& state, bool loadSettings,
                     std::uint32_t remainingCopies);

}  // namespace kvt
