// The IPP job options of a CUPS job that kvt's filter maps onto a job bundle's settings: the
// copies argument, collate (or multiple-document-handling), number-up and outputorder. An
// option the job does not carry leaves what the bundle's settings say; so do copies 1 and
// number-up=1, which CUPS gives every job whose sender named none.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/settings_piece_layout.h"

namespace kvt::cups {

struct JobOptions {
  std::optional<std::int16_t> copies;         // from a copies argument above 1
  std::optional<bool> collate;                // true: kvt makes collated copies
  std::optional<std::uint16_t> pagesPerSheet;  // 2 or 4
  std::optional<bool> reverse;                // the sheets in reverse order
};

// Splits CUPS's options argument as CUPS writes it: blank-separated "name=value" (a value may
// be quoted with ' or ", or be a {collection}; a backslash takes the next character as it is)
// and "name" or "noname" for true or false. Names are lower-cased; a later one replaces an
// earlier one of the same name.
std::vector<std::pair<std::string, std::string>> SplitOptions(std::string_view text);

// Reads the copies argument (a number from 1 to 32767) and the options argument into
// *options. Nullopt when they can be used, else one line that says which value is not
// supported and what is.
std::optional<std::string> ReadJobOptions(std::string_view copies, std::string_view text,
                                          JobOptions* options);

// The copies the printer makes of each sheet under these settings: 1 when kvt makes collated
// copies itself (its sheets then count every copy), else the copies word (1 at least).
std::uint32_t PrinterCopies(std::span<const unsigned char, kSettingsBodySize> settings);

// Writes the options into a settings body (the 1200 bytes after a settings piece's signature).
void ApplyJobOptions(const JobOptions& options, std::span<unsigned char, kSettingsBodySize> settings);

}  // namespace kvt::cups
