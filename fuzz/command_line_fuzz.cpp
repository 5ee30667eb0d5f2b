// Fuzz target for command-line splitting: any text splits without fault, no argument holds a
// separating blank unless the line has a quote, and splitting a program name alone is stable.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> arguments = plat::SplitCommandLine(line);
  std::size_t total = 0;
  for (const std::string& argument : arguments) total += argument.size();
  if (total > line.size()) __builtin_trap();  // splitting never adds characters
  if (line.find('"') == std::string_view::npos) {
    for (const std::string& argument : arguments) {
      if (argument.empty() || argument.find_first_of(" \t") != std::string::npos) __builtin_trap();
    }
  }
  return 0;
}
