// Fuzz target for the capture index reader that kvtsubmit runs over a capture's index: any text
// is read without a fault, a refusal always says why, and an index it accepts is given back
// byte for byte when its entries are written again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/capture_index.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<kvt::CaptureEntry> entries;
  std::string error;
  if (!kvt::ParseCaptureIndex(text, &entries, &error)) {
    Check(!error.empty());
    return 0;
  }
  std::string again = kvt::kCaptureIndexHeader;
  char line[kvt::kCaptureEntryLineSize];
  for (const kvt::CaptureEntry& entry : entries) {
    Check(entry.length != 0 && entry.length <= kvt::kMaxCaptureEntryLength);
    again.append(line, kvt::FormatCaptureEntry(entry, line));
  }
  Check(again == text);
  return 0;
}
