// Reading the job record (layout in common/job_record_layout.h). Only the first 1048 bytes are
// read; a shorter record, or one whose printer, document or output text is not terminated
// inside its field, is unreadable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/job_record_layout.h"

namespace kvt::replay {

struct JobRecord {
  std::string printerName;
  std::string documentName;
  std::string output;
  std::uint32_t optionWord = 0;
  std::uint32_t launchWord = 0;
};

// Decodes a record from its bytes; nullopt when it is unreadable (see above).
std::optional<JobRecord> ReadJobRecord(std::span<const unsigned char> bytes);

// Whether an output text names a file rather than a spooler output.
bool IsFileOutput(std::string_view output);

}  // namespace kvt::replay
