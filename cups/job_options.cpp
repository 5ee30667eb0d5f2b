// The IPP job options of a CUPS job, read and written into settings bodies.
#include "cups/job_options.h"

#include <algorithm>
#include <cctype>

#include "common/byte_order.h"
#include "common/command_line.h"
#include "despool/settings_body.h"

namespace kvt::cups {
namespace {

// The upper bound for the copies argument and the top of the clamp in PrinterCopies.
constexpr std::int16_t kMaxCopies = 32767;  // the settings body's copies word is signed

// Each byte passes through unsigned char so that tolower never receives a negative value.
std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A value from `at` to the next blank outside quotes and braces; quotes and the backslashes
// that escape removed, a {collection} kept as it is.
std::string TakeValue(std::string_view text, std::size_t* at) {
  std::string value;
  std::size_t i = *at;
  char quote = '\0';
  int braces = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      if (braces > 0) value += c;
      value += text[++i];
    } else if (quote != '\0') {
      if (c == quote) {
        quote = '\0';
      } else {
        value += c;
      }
    } else if (braces == 0 && (c == '\'' || c == '"')) {
      quote = c;
    } else if (c == '{') {
      ++braces;
      value += c;
    } else if (c == '}' && braces > 0) {
      --braces;
      value += c;
    } else if (braces == 0 && IsBlank(c)) {
      break;
    } else {
      value += c;
    }
  }
  *at = i;
  return value;
}

// Case-insensitive. Any other word yields nullopt, which the caller turns into a refusal.
std::optional<bool> Boolean(const std::string& value) {
  const std::string lower = Lower(value);
  if (lower == "true" || lower == "yes" || lower == "on") return true;
  if (lower == "false" || lower == "no" || lower == "off") return false;
  return std::nullopt;
}

}  // namespace

// Names are lowercased. A repeated name replaces the earlier entry and moves to the end, and "noX"
// without '=' means X=false. For example, "copies=2 nocollate Copies=3" gives
// [("collate","false"),("copies","3")]. "no" alone has only two letters and stays the name "no"
// with the value true.
std::vector<std::pair<std::string, std::string>> SplitOptions(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> options;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && IsBlank(text[at])) ++at;
    const std::size_t start = at;
    while (at < text.size() && !IsBlank(text[at]) && text[at] != '=') ++at;
    if (at == start) {
      // Here the byte at `at` is '='. The pre-increment steps past it, and the value is read only
      // to be discarded.
      if (at < text.size()) TakeValue(text, &++at);  // "=value" without a name: skipped
      continue;
    }
    std::string name = Lower(text.substr(start, at - start));
    std::string value;
    if (at < text.size() && text[at] == '=') {
      ++at;
      value = TakeValue(text, &at);
    } else if (name.size() > 2 && name.starts_with("no")) {
      name.erase(0, 2);
      value = "false";
    } else {
      value = "true";
    }
    const auto same = std::find_if(options.begin(), options.end(),
                                   [&name](const auto& option) { return option.first == name; });
    if (same != options.end()) options.erase(same);
    options.emplace_back(std::move(name), std::move(value));
  }
  return options;
}

std::optional<std::string> ReadJobOptions(std::string_view copies, std::string_view text,
                                          JobOptions* options) {
  std::int16_t count = 0;
  if (!cli::ParseInteger<std::int16_t>(copies, 1, kMaxCopies, &count)) {
    return "the copies argument '" + std::string(copies) + "' is no number from 1 to " +
           std::to_string(kMaxCopies);
  }
  // A count of 1 leaves `copies` unset, so the settings body keeps its own copies.
  if (count > 1) options->copies = count;
  std::optional<bool> collate;
  std::optional<bool> documentHandling;
  for (const auto& [name, value] : SplitOptions(text)) {
    if (name == "collate") {
      collate = Boolean(value);
      if (!collate) return "collate=" + value + " is not supported: give true or false";
    } else if (name == "multiple-document-handling") {
      // Other values are ignored. An explicit collate option takes precedence over these in the
      // final assignment.
      if (value == "separate-documents-collated-copies") documentHandling = true;
      if (value == "separate-documents-uncollated-copies") documentHandling = false;
    } else if (name == "number-up") {
      if (value != "1" && value != "2" && value != "4") {
        return "number-up=" + value + " is not supported: kvt puts 1, 2 or 4 pages on a sheet";
      }
      // CUPS gives every job number-up=1 when its sender named none: 1 leaves the bundle's.
      if (value != "1") options->pagesPerSheet = static_cast<std::uint16_t>(value[0] - '0');
    } else if (name == "outputorder") {
      if (value != "normal" && value != "reverse") {
        return "outputorder=" + value + " is not supported: give normal or reverse";
      }
      options->reverse = value == "reverse";
    }
  }
  // When neither option was given, collate stays nullopt and ApplyJobOptions leaves the body's
  // collation as it is.
  options->collate = collate ? collate : documentHandling;
  return std::nullopt;
}

// Collated copies are made by the despooler, so the printer is asked for 1. Otherwise the copies
// word is read as signed and clamped: a stored 0 or 0xFFFF (read as -1) gives 1.
std::uint32_t PrinterCopies(std::span<const unsigned char, kSettingsBodySize> settings) {
  const unsigned char* const b = settings.data();
  const bool collated = body::U16(b, body::kCollateRequest) == 1 &&
                        (b[body::kOptionBits] & body::kNoCollateBit) == 0;
  const auto copies = static_cast<std::int16_t>(body::U16(b, body::kCopies));
  return collated ? 1 : static_cast<std::uint32_t>(std::clamp<std::int16_t>(copies, 1, kMaxCopies));
}

void ApplyJobOptions(const JobOptions& options, std::span<unsigned char, kSettingsBodySize> settings) {
  unsigned char* const b = settings.data();
  // ReadJobOptions only sets copies from 2 to 32767, so the value fits the signed word.
  if (options.copies) StoreLe16(b + body::kCopies, static_cast<std::uint16_t>(*options.copies));
  if (options.collate) {
    // Collated copies are the despooler's; uncollated ones are left to the printer.
    StoreLe16(b + body::kCollateRequest, *options.collate ? 1 : 0);
    if (*options.collate) b[body::kOptionBits] &= static_cast<unsigned char>(~body::kNoCollateBit);
  }
  if (options.pagesPerSheet) {
    // Sheet layouts: 1 clears the valid bit and writes selector 0, 2 writes selector 1, and 4
    // writes selector 3.
    if (*options.pagesPerSheet == 1) {
      b[body::kLayoutBits] &= static_cast<unsigned char>(~body::kLayoutSelectorValidBit);
      StoreLe16(b + body::kLayoutSelector, 0);
    } else {
      b[body::kLayoutBits] |= body::kLayoutSelectorValidBit;
      StoreLe16(b + body::kLayoutSelector, *options.pagesPerSheet == 2 ? 1 : 3);
    }
  }
  // Unset leaves the reverse-order bit alone. True sets it, and false clears it.
  if (options.reverse) {
    if (*options.reverse) {
      b[body::kOptionBits] |= body::kReverseOrderBit;
    } else {
      b[body::kOptionBits] &= static_cast<unsigned char>(~body::kReverseOrderBit);
    }
  }
}

}  // namespace kvt::cups
