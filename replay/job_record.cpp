// Decoding the job record, field by field over its bytes (see job_record.h).
#include "replay/job_record.h"

#include "replay/shared_block.h"

namespace kvt::replay {
namespace {

std::optional<std::string> TextField(std::span<const unsigned char> bytes, std::size_t offset) {
  // Only the field's own bytes are searched, so a text with no NUL inside its field is unreadable
  // instead of running into the next field; it relies on the size check in ReadJobRecord.
  return TerminatedTextAt(bytes.subspan(offset, kJobRecordTextSize), 0);
}

// Little-endian: bytes 0x78 0x56 0x34 0x12 give 0x12345678.
std::uint32_t WordAt(std::span<const unsigned char> bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) |
         static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

}  // namespace

std::optional<JobRecord> ReadJobRecord(std::span<const unsigned char> bytes) {
  // The size is checked before any field is read, so the fixed offsets below stay inside `bytes`.
  if (bytes.size() < kJobRecordSize) return std::nullopt;
  std::optional<std::string> printer = TextField(bytes, kPrinterNameOffset);
  std::optional<std::string> document = TextField(bytes, kDocumentNameOffset);
  std::optional<std::string> output = TextField(bytes, kOutputOffset);
  // One unterminated text makes the whole record unreadable; no partial record is returned.
  if (!printer || !document || !output) return std::nullopt;
  JobRecord record;
  record.printerName = std::move(*printer);
  record.documentName = std::move(*document);
  record.output = std::move(*output);
  record.optionWord = WordAt(bytes, kOptionWordOffset);
  record.launchWord = WordAt(bytes, kLaunchWordOffset);
  return record;
}

bool IsFileOutput(std::string_view output) {
  // A drive form such as "C:\out.prn" (colon second) or a path starting with '/' is a file;
  // "LPT1:" also has no colon second and so is not, and an empty text is never a file.
  return (output.size() >= 2 && output[1] == ':') || (!output.empty() && output[0] == '/');
}

}  // namespace kvt::replay
