// Fuzz target for the profile (INI) reader: the input is split into a section name, a key and
// the file text, and the lookup must stay inside the text and return a view of it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "profile_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Layout: section '\n' key '\n' text; missing parts are empty.
  auto take = [&input]() {
    const std::size_t end = input.find('\n');
    const std::string_view part = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    return part;
  };
  const std::string_view section = take();
  const std::string_view key = take();
  const std::string_view text = input;
  if (const auto value = plat::detail::FindProfileValue(text, section, key)) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (!value->empty() && (value->data() < begin || value->data() + value->size() > end)) {
      __builtin_trap();
    }
  }
  return 0;
}
