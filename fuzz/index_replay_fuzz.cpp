// Fuzz target for the replay worker's walk over the page index and for page emission: arbitrary
// record bytes, replayed in two passes as the index grows, over page pieces whose header comes
// from the input. The job-control module is a stand-in that checks what it is handed: one
// settings handle at a time, and page paths that name a plain file in the spool folder.
//
// Input: an option byte (bit 0 KeepFiles, bit 1 Collate with 3 copies, bit 2
// LinkFirstPageOnly, bit 3 DoubleSheet and ReverseOrder; bits 4 to 7 pick where the first pass
// ends, in sixteenths of the records), then the 372-byte header of the page piece "A" (a
// shorter input makes a shorter piece), then the index records. The spool folder also holds
// the page piece "B" (rendered with the settings piece "S"), "S" itself and the short settings
// piece "T"; all are written afresh for every input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/spool_name.h"
#include "despool/emission.h"
#include "despool/replay_worker.h"
#include "platform/files.h"
#include "platform/handle.h"

namespace kvt::fuzz {
namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

std::string spoolFolder;
std::uint32_t openHandle = 0;
std::uint32_t nextHandle = 1;

std::uint32_t OpenSettings(std::uint8_t*, std::uint32_t, OutputChannel*, std::uint32_t,
                           std::uint32_t) {
  Check(openHandle == 0);
  openHandle = nextHandle++;
  return openHandle;
}

std::uint32_t CloseSettings(std::uint32_t handle) {
  Check(handle == openHandle && handle != 0);
  openHandle = 0;
  return 1;
}

std::uint32_t Ordinal3() { return 0; }

std::uint32_t Page(std::uint32_t handle, const char* path, std::uint32_t disposable,
                   std::uint32_t reserved) {
  Check(handle == openHandle);
  Check(disposable <= 1 && reserved == 0);
  if (path != nullptr) {
    const std::string_view text(path);
    Check(text.size() > spoolFolder.size() && text.starts_with(spoolFolder) &&
          text[spoolFolder.size()] == '\\');
    Check(IsSafeSpoolName(text.substr(spoolFolder.size() + 1)));
  }
  return 1;
}

void WriteFile(const std::string& name, const void* bytes, std::size_t size) {
  const std::string path = spoolFolder + "/" + name;
  const plat::Handle file = plat::OpenFile(path.c_str(), plat::kGenericWrite, plat::kShareNone,
                                           plat::Disposition::CreateAlways);
  Check(file != plat::kInvalidHandle);
  std::uint32_t written = 0;
  Check(plat::WriteFile(file, bytes, static_cast<std::uint32_t>(size), &written));
  plat::CloseHandle(file);
}

void WritePieces(std::span<const std::uint8_t> headerOfA) {
  WriteFile("A", headerOfA.data(), headerOfA.size());
  unsigned char header[kPageHeaderSize] = {};
  std::memcpy(header, kPieceSignature, kSignatureSize);
  std::memcpy(header + 312, "S", 2);
  WriteFile("B", header, sizeof header);
  unsigned char settings[kSettingsPieceSize] = {};
  WriteFile("S", settings, sizeof settings);
  WriteFile("T", settings, 100);
}

bool Initialise() {
  // Memory-backed where there is one: every input writes its pieces afresh.
  for (const char* base : {"/dev/shm", "/tmp"}) {
    std::string pattern = std::string(base) + "/kvt-index-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) {
      spoolFolder = pattern;
      std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(spoolFolder, ignored);
      });
      return true;
    }
  }
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool initialised = Initialise();
  (void)initialised;
  if (size < 1) return 0;
  const std::uint8_t options = data[0];
  const std::size_t headerSize = std::min(size - 1, kPageHeaderSize);
  WritePieces({data + 1, headerSize});
  const std::uint32_t handlesBefore = plat::OpenHandleCount();
  const std::span<const unsigned char> records(data + 1 + headerSize, size - 1 - headerSize);

  auto job = std::make_unique<DespoolJob>();
  std::strcpy(job->spoolFolder, spoolFolder.c_str());
  job->copies = 1;
  if (options & 0x01) job->SetFlags(JobFlag::KeepFiles);
  if (options & 0x02) {
    job->SetFlags(JobFlag::Collate);
    job->copies = 3;
  }
  if (options & 0x04) job->SetFlags(JobFlag::LinkFirstPageOnly);
  if (options & 0x08) job->SetFlags(JobFlag::DoubleSheet | JobFlag::ReverseOrder);
  job->jcOpenSettings = &OpenSettings;
  job->jcCloseSettings = &CloseSettings;
  job->jcOrdinal3 = &Ordinal3;
  job->jcPage = &Page;
  openHandle = 0;

  // Two passes, as over an index that grows between them.
  EmissionState state;
  std::size_t processed = 0;
  const std::size_t firstPass = records.size() * (options >> 4) / 16;
  ReplayEnd end = ReplayRecords(*job, state, records.first(firstPass), &processed);
  Check(processed <= firstPass && state.records == nullptr);
  if (end == ReplayEnd::More) {
    const std::size_t before = processed;
    end = ReplayRecords(*job, state, records, &processed);
    Check(processed >= before && processed <= records.size());
  }
  Check(job->jobControlHandle == openHandle);
  if (end == ReplayEnd::Done) Check(openHandle == 0);
  Check(plat::OpenHandleCount() == handlesBefore);  // every piece and mapping closed again
  return 0;
}

}  // namespace kvt::fuzz
