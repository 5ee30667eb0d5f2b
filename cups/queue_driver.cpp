// The queue's driver and the replay server of the CUPS filter (see queue_driver.h).
#include "cups/queue_driver.h"

#include <cstdint>
#include <vector>

#include "common/settings_piece_layout.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/paths.h"

namespace kvt::cups {
namespace {

// Matched only at the very start of a line and case-sensitively, so an indented or differently
// cased keyword is not seen.
constexpr std::string_view kDriverKeyword = "*kvtDriverIni:";
// Far beyond any PPD; a larger file is no PPD of a queue.
constexpr std::uint64_t kMaxPpdSize = 16ull << 20;

bool ReadPpd(const std::string& path, std::string* text, std::string* error) {
  const plat::OwnedHandle file(plat::OpenFile(path.c_str(), plat::kGenericRead, plat::kShareRead,
                                              plat::Disposition::OpenExisting));
  std::uint64_t size = 0;
  std::uint32_t got = 0;
  // The size is taken first so that the whole PPD can be read in a single ReadFile call.
  if (!file.Valid() || !plat::FileSize(file.get(), &size)) {
    *error = "cannot read the queue's PPD " + path + ": " + plat::ErrorText(plat::LastError());
    return false;
  }
  if (size > kMaxPpdSize) {
    *error = "the queue's PPD " + path + " is larger than any PPD";
    return false;
  }
  text->resize(static_cast<std::size_t>(size));
  // The cast to 32 bits cannot cut the size, because kMaxPpdSize (16 MiB) was checked just above.
  if (!plat::ReadFile(file.get(), text->data(), static_cast<std::uint32_t>(size), &got) ||
      got != size) {
    *error = "cannot read the queue's PPD " + path + ": " + plat::ErrorText(plat::LastError());
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> DriverIniOfPpd(std::string_view ppd) {
  for (std::size_t start = 0; start < ppd.size();) {
    // Both CR and LF end a line, so CRLF leaves an empty line between them, which fails the
    // keyword test and is skipped.
    std::size_t end = ppd.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = ppd.size();
    std::string_view line = ppd.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with(kDriverKeyword)) continue;
    line.remove_prefix(kDriverKeyword.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // At least three characters are needed: two quotes and one path character. `""` (size 2)
    // yields an empty result, and `"/a"` (size 4) passes.
    if (line.size() < 3 || line.front() != '"' || line.back() != '"') return std::string();
    const std::string_view path = line.substr(1, line.size() - 2);
    // Only the first keyword line counts. If it is malformed, an empty result is returned and
    // later lines are never tried.
    if (!path.starts_with('/') || path.size() >= kSettingsIniPathSize ||
        path.find('"') != std::string_view::npos) {
      return std::string();
    }
    return std::string(path);
  }
  return std::nullopt;
}

std::string QueueDriverIni(const std::string& ppdPath, std::string* error) {
  if (!ppdPath.empty()) {
    std::string ppd;
    if (!ReadPpd(ppdPath, &ppd, error)) return {};
    if (const std::optional<std::string> named = DriverIniOfPpd(ppd)) {
      // An empty name is passed on as the empty result, with the error set, rather than falling
      // back to the sample driver.
      if (named->empty()) {
        *error = "the queue's PPD " + ppdPath + " has a " + std::string(kDriverKeyword) +
                 " line without an absolute path in quotes";
      }
      return *named;
    }
  }
  const std::string folder = plat::ProgramFolder();
  // KVT_FILTER_TO_DRIVER: the installed sample driver's folder relative to the filter's.
  for (const std::string& candidate :
       {folder + "driver.ini", folder + KVT_FILTER_TO_DRIVER + "/driver.ini"}) {
    // With an empty program folder the candidates would be relative names, so neither is tried.
    if (!folder.empty() && plat::FileExists(candidate.c_str())) return candidate;
  }
  *error = "no driver: the queue's PPD names none (*kvtDriverIni) and the sample driver is not "
           "installed beside the filter";
  return {};
}

std::string ServerProgram() {
  const std::string folder = plat::ProgramFolder();
  const std::string beside = folder + "kvcreplay.exe";
  if (plat::FileExists(beside.c_str())) return beside;
  // KVT_FILTER_TO_BIN: the installed programs' folder relative to the filter's.
  return folder + KVT_FILTER_TO_BIN + "/kvtreplay";
}

}  // namespace kvt::cups
