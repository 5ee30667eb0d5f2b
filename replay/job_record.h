// The job record: the 1048-byte file that the bridge writes into the spool folder for each job
// and the server reads once, when it opens the job's output target, and then deletes.
//
//   offset    0  260 bytes  printer name (the spooler printer for printer output)
//   offset  260  260 bytes  document name (shown in the spooler queue)
//   offset  520  260 bytes  output: a file path when its second character is ':' (a drive) or
//                           its first is '/' (a host path); otherwise the spooler document's
//                           output, a port name such as "LPT1:"
//   offset  780  260 bytes  fourth text (not read by the server)
//   offset 1040    4 bytes  option word, little-endian; bit 0x10000: banner hand-off
//   offset 1044    4 bytes  launch word, little-endian; bit 0x2: top bit on the output kind
//
// Texts are NUL-terminated inside their fields. Only the first 1048 bytes are read; a shorter
// record, or one whose printer, document or output text is not terminated inside its field, is
// unreadable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kvt::replay {

inline constexpr std::size_t kJobRecordSize = 1048;
inline constexpr std::size_t kJobRecordTextSize = 260;
inline constexpr std::size_t kPrinterNameOffset = 0;
inline constexpr std::size_t kDocumentNameOffset = 260;
inline constexpr std::size_t kOutputOffset = 520;
inline constexpr std::size_t kOptionWordOffset = 1040;
inline constexpr std::size_t kLaunchWordOffset = 1044;

inline constexpr std::uint32_t kOptionBanner = 0x10000;       // option word
inline constexpr std::uint32_t kLaunchBannerHandOff = 0x2;     // launch word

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
