// The piece read from standard input.
#include "frontend/standard_input_piece.h"

#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/paths.h"

namespace kvt::frontend {
namespace {

// Input is copied 64 KiB at a time.
constexpr std::uint32_t kChunk = 1u << 16;

// Must be called right after the failing call, as it reads the current last error.
std::string Because() { return std::string(": ") + plat::ErrorText(plat::LastError()); }

}  // namespace

std::optional<std::string> CopyStandardInput(const std::string& folder, std::string* path) {
  const plat::OwnedHandle input(plat::OpenStandardInput());
  if (!input.Valid()) return "cannot read standard input (the piece -)" + Because();
  char name[plat::kMaxPath] = {};
  // The KVC prefix puts the copy among the leftovers the spool folder's sweep removes. A return of
  // 0 means no name was made.
  if (plat::GetPrivateTempFileName(folder.c_str(), "KVC", name, sizeof name) == 0) {
    return "cannot make a file for standard input in " + folder + Because();
  }
  std::optional<std::string> problem;
  {
    const plat::OwnedHandle copy(plat::OpenFile(name, plat::kGenericWrite, plat::kShareNone,
                                                plat::Disposition::CreateAlways));
    std::vector<unsigned char> chunk(kChunk);
    // Ends at a zero-byte read, the end of input, or at the first problem.
    for (std::uint32_t got = 0; copy.Valid() && !problem;) {
      if (!plat::ReadFile(input.get(), chunk.data(), kChunk, &got)) {
        problem = "cannot read standard input (the piece -)" + Because();
      } else if (got == 0) {
        break;
      } else {
        std::uint32_t written = 0;
        if (!plat::WriteFile(copy.get(), chunk.data(), got, &written) || written != got) {
          problem = "cannot copy standard input into " + folder + Because();
        }
      }
    }
    // An invalid copy handle means the loop never ran.
    if (!copy.Valid()) problem = "cannot copy standard input into " + folder + Because();
  }
  if (problem) {
    plat::DeleteFile(name);
    return problem;
  }
  *path = name;
  return std::nullopt;
}

}  // namespace kvt::frontend
