// Device-mode interpretation: pages per sheet, arrangement, collation, double sheets and form
// output from a settings body; the form layout and its paper areas.
#pragma once

#include <cstdint>

#include "despool/job.h"

namespace kvt {

// Called for every settings body applied (after it has become currentSettings). False when a
// requested form output could not be set up (the user has had a notice).
bool ApplySettingsLayout(DespoolJob& job, const unsigned char* body, bool first);
bool BuildFormLayout(DespoolJob& job, FormLayout* out, const unsigned char* body);
bool ComputePaperArea(std::uint16_t paperCode, DespoolJob& job, PaperArea* out,
                      std::uint16_t modelId, std::uint16_t unitFlag, std::uint16_t width,
                      std::uint16_t height);

}  // namespace kvt
