// The resource module's ModelData and PaperTable records as the despooler reads them (layout
// in kvt/job_details.h), and the paper-area arithmetic over them. The readers take a copy of
// known size and never read past it; a record too short for what is read, a table whose
// entries run past its end, or a zero resolution or divisor is refused as damaged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "kvt/job_details.h"

namespace kvt {

struct ModelMetrics {
  std::uint16_t horizontalResolution = 0;  // dots per inch, never 0 once read
  std::uint16_t verticalResolution = 0;
  std::uint32_t horizontalMargins = 0;     // the two horizontal margins together, in dots
  std::uint32_t verticalMargins = 0;
};

// The metrics of a ModelData copy; nullopt when it is damaged.
std::optional<ModelMetrics> ReadModelMetrics(std::span<const unsigned char> record);

struct PaperEntry {
  std::uint16_t code = 0;
  std::uint16_t width = 0;  // tenths of a millimetre
  std::uint16_t height = 0;
  std::uint16_t printableWidth = 0;  // 1/divisor inch
  std::uint16_t printableHeight = 0;
};

// A PaperTable copy, checked once and then searched.
class PaperTable {
 public:
  // Nullopt when the table is shorter than its header, its entries run past its end or its
  // unit divisor is 0.
  static std::optional<PaperTable> Open(std::span<const unsigned char> bytes);

  std::uint16_t Divisor() const { return divisor_; }
  // The first entry of `code` in table order, or nullopt.
  std::optional<PaperEntry> Find(std::uint16_t code) const;

 private:
  std::span<const unsigned char> entries_;
  std::uint16_t divisor_ = 0;
};

// Codes that name a size given in the settings rather than an entry of the table.
bool IsUserDefinedPaper(std::uint16_t code);

// The area of a user-defined paper: `unitFlag` 1 gives the size in tenths of a millimetre,
// anything else in hundredths of an inch; the printable size is the paper less the model's
// margins. Lengths are 16-bit and wrap as the original arithmetic does.
PaperArea UserDefinedPaperArea(std::uint16_t code, const ModelMetrics& model,
                               std::uint16_t unitFlag, std::uint16_t width, std::uint16_t height);
// The area of a standard paper from its table entry (all zero but the code when the table
// has none); the printable size passes through the model's resolution as device dots.
PaperArea StandardPaperArea(std::uint16_t code, const ModelMetrics& model,
                            std::uint16_t divisor, const std::optional<PaperEntry>& entry);

}  // namespace kvt
