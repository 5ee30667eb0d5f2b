// Device-mode interpretation: pages per sheet, arrangement, collation, double sheets and form
// output from a settings body; the form layout and its paper areas.
#pragma once

#include <cstdint>

#include "despool/job.h"

namespace kvt {

// Called for every settings body applied (after it has become currentSettings); `first` when
// the settings are applied in full, which alone sets Collate, copies (to 1 when the despooler
// does not collate) and DoubleSheet. Sets pagesPerSheet, Arranged and arrangement every time.
// A body asking for form output, while the job has none yet, has the form module prepare the
// form file and makes it the job's output. False when that failed (the user has had notice
// 505 or 508); the job's output is then as it was.
bool ApplySettingsLayout(DespoolJob& job, const unsigned char* body, bool first);
// The layout record handed to the form module, with both paper areas. False when a paper area
// could not be computed (notice 505 raised).
bool BuildFormLayout(DespoolJob& job, FormLayout* out, const unsigned char* body);
// The area of a paper, from the resource module of the job's INI file, which is loaded for
// this computation only. False, with notice 505 and `out` untouched, when the module, the
// model's data or (for a standard paper) the paper table is missing or damaged.
bool ComputePaperArea(std::uint16_t paperCode, DespoolJob& job, PaperArea* out,
                      std::uint16_t modelId, std::uint16_t unitFlag, std::uint16_t width,
                      std::uint16_t height);

}  // namespace kvt
