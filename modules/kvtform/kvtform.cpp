// kvtform: the driver family's form module (module code 24, Form3Module) as this system ships
// it. Entry 10 prepares a form file into which the despooler writes the job's output; entry 9
// hears that such a job was aborted. Neither throws.
//
// Entry 10 (layout, document name, value, out path[260]):
//   - The file is a new, uniquely named "FRMxxxx.TMP" in the folder that KVT_FORM_FOLDER names
//     (a system or host path), or in the temp folder when it is unset or empty. Its path goes
//     into the 260-byte out buffer.
//   - The value (settings body offset 704) is the byte offset at which the job's output
//     starts. The file holds that offset as a little-endian u32 in its first four bytes, then a
//     preamble "FORM <document name>\n" cut to fit before the offset and zero bytes up to it;
//     at most 4096 bytes are written, the rest of a larger offset is left to the despooler's
//     seek. With a value below 4 the output overwrites the offset itself.
//   - Returns 1, or 0 (no file) when the file cannot be made or written.
// Entry 9 (value, form file path): only logged; the prepared file is kept, as it may hold
//   the part of the job printed before the abort.
//
// For tests:
//   KVT_FORM_LOG   names a file that gets one line per event: "loaded" and "unloaded" as the
//                  module is loaded and unloaded, and one per call:
//                    prepare value=<u32> document=<name> path=<path> layout=<112 hex digits>
//                    abort value=<u32> path=<path>
//   KVT_FORM_MODE  bends entry 10: "refuse" returns 0; "short" leaves a file of 2 bytes;
//                  "missing" names a file that does not exist; "unterminated" fills the
//                  whole out buffer without a terminator.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "kvt/job_details.h"
#include "modules/module_support.h"
#include "platform/files.h"
#include "platform/module_exports.h"
#include "platform/paths.h"

namespace {

constexpr std::size_t kPathSize = JOB_DETAILS_TEXT_SIZE;
constexpr std::uint32_t kLargestPreamble = 4096;

std::string_view Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

constexpr const char* kLogVariable = "KVT_FORM_LOG";
void Log(const std::string& line) noexcept { kvt::modules::AppendLogLine(kLogVariable, line); }
const kvt::modules::LoadWitness witness(kLogVariable);

// The file's first bytes: the offset, then the preamble, up to the offset or kLargestPreamble.
std::string FormHead(std::uint32_t offset, std::string_view document) {
  std::string head(std::max<std::uint32_t>(4, std::min(offset, kLargestPreamble)), '\0');
  for (int i = 0; i < 4; ++i) head[i] = static_cast<char>(offset >> (8 * i));
  const std::string preamble = "FORM " + std::string(document) + "\n";
  preamble.copy(head.data() + 4, std::min(preamble.size(), head.size() - 4));
  return head;
}

bool WriteForm(const char* path, const std::string& bytes) {
  const plat::Handle file = plat::OpenFile(path, plat::kGenericWrite, plat::kShareNone,
                                           plat::Disposition::OpenExisting);
  if (file == plat::kInvalidHandle) return false;
  std::uint32_t written = 0;
  const bool wrote = plat::WriteFile(file, bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                                     &written) &&
                     written == bytes.size();
  plat::CloseHandle(file);
  return wrote;
}

std::uint32_t Prepare(const FormLayout* layout, const char* documentName, std::uint32_t value,
                      char* formFilePath) {
  const std::string_view mode = Environment("KVT_FORM_MODE");
  const std::string_view document = documentName != nullptr ? documentName : "";
  if (mode == "refuse") return 0;
  std::string folder(Environment("KVT_FORM_FOLDER"));
  if (folder.empty()) folder = plat::TempFolder();
  char path[kPathSize];
  if (plat::GetPrivateTempFileName(folder.c_str(), "FRM", path, sizeof path) == 0) return 0;

  std::string head = FormHead(value, document);
  if (mode == "short") head.resize(2);
  if (!WriteForm(path, head)) {
    plat::DeleteFile(path);
    return 0;
  }
  if (mode == "missing") plat::DeleteFile(path);
  std::memcpy(formFilePath, path, std::strlen(path) + 1);
  if (mode == "unterminated") std::memset(formFilePath, 'x', kPathSize);
  Log("prepare value=" + std::to_string(value) + " document=" + std::string(document) +
      " path=" + path + " layout=" + kvt::modules::Hex(layout, sizeof *layout));
  return 1;
}

std::uint32_t PrepareEntry(const FormLayout* layout, const char* documentName,
                           std::uint32_t value, char* formFilePath) noexcept {
  if (layout == nullptr || formFilePath == nullptr) return 0;
  try {
    return Prepare(layout, documentName, value, formFilePath);
  } catch (const std::exception&) {
    return 0;
  }
}

std::uint32_t AbortEntry(std::uint32_t value, const char* formFilePath) noexcept {
  try {
    Log("abort value=" + std::to_string(value) +
        " path=" + std::string(formFilePath != nullptr ? formFilePath : ""));
  } catch (const std::exception&) {
  }
  return 1;
}

const KvtExport kExports[] = {
    {FORM_ABORT_ORDINAL, nullptr, reinterpret_cast<void*>(&AbortEntry)},
    {FORM_PREPARE_ORDINAL, nullptr, reinterpret_cast<void*>(&PrepareEntry)},
};

}  // namespace

static_assert(FORM_ABORT_ORDINAL == 9 && FORM_PREPARE_ORDINAL == 10);
extern "C" KVT_MODULE_EXPORT const KvtExportTable kvt_export_table = {
    kKvtExportMagic, 1, FORM_ABORT_ORDINAL, 2, sizeof kExports / sizeof kExports[0], kExports,
    0, nullptr,
};
