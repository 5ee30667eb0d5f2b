// Small helpers of the substitute driver modules: the event log that tests read, a witness of
// a module's loading and unloading, hex text of a record, and little-endian stores into the
// constant bytes of resources.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kvt::modules {

// Appends one line to the file that the environment variable `variable` names, if any.
inline void AppendLogLine(const char* variable, const std::string& line) noexcept {
  const char* path = std::getenv(variable);
  if (path == nullptr || *path == '\0') return;
  if (std::FILE* log = std::fopen(path, "a")) {
    std::fprintf(log, "%s\n", line.c_str());
    std::fclose(log);
  }
}

// Logs "loaded" when the loader maps the module and "unloaded" when it unmaps it; one static
// object per module.
class LoadWitness {
 public:
  explicit LoadWitness(const char* variable) : variable_(variable) {
    AppendLogLine(variable_, "loaded");
  }
  ~LoadWitness() { AppendLogLine(variable_, "unloaded"); }
  LoadWitness(const LoadWitness&) = delete;
  LoadWitness& operator=(const LoadWitness&) = delete;

 private:
  const char* variable_;
};

// Two lower-case hexadecimal digits per byte.
inline std::string Hex(const void* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    const auto byte = static_cast<const unsigned char*>(bytes)[i];
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

template <std::size_t N>
constexpr void Put16(std::array<std::uint8_t, N>& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace kvt::modules
