// Paths. The system's own code joins with `\` and splits at `\` and `/`; where a path meets the
// host, the layer turns every `\` into `/` and maps a drive prefix ("D:") through the drive
// table. Plain host paths ("/var/spool/x") pass unchanged.
//
// The drive table comes from the environment variable KVT_DRIVES, "D=/srv/drv;C=/" (letters
// regardless of case), read once when first needed, and can be changed with SetDriveFolder.
// A path on a drive that is not in the table does not exist (Error::PathNotFound).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

inline constexpr std::uint32_t kMaxPath = 260;  // path buffers hold 260 bytes with the NUL

// The host path for a system path; false (PathNotFound) for a drive that is not mapped,
// NoMemory when the result cannot be allocated (*hostPath is then unchanged).
bool ToHostPath(std::string_view path, std::string* hostPath);

// Maps `drive` (a letter) to a host folder; an empty folder removes the mapping.
void SetDriveFolder(char drive, std::string_view hostFolder);
// The drive table in effect, as "C=/;D=/srv/drv" in drive order; empty when no drive is mapped.
std::string DriveTable();

// The temp folder, ending in a separator: TMPDIR when set and non-empty, else "/tmp/".
std::string TempFolder();
// The system folder: KVT_SYSTEM_FOLDER when set and non-empty, else the build's default
// ("/var/lib/kvt" unless configured otherwise).
std::string SystemFolder();
// The same two into a caller's buffer of `outSize` bytes, without allocating. Each returns the
// length written, without the terminator; when the text does not fit, nothing is written and the
// size it needs, with the terminator, is returned (so a result >= outSize means "did not fit").
std::uint32_t GetTempPath(char* out, std::uint32_t outSize);
std::uint32_t GetSystemFolder(char* out, std::uint32_t outSize);
// The folder of the running program's own file (links resolved), ending in a separator, so
// that a program finds what is installed beside it; empty when it cannot be told.
std::string ProgramFolder();
// Where a folder `name` for this user's own files belongs, without a trailing separator: under
// XDG_RUNTIME_DIR when that is an absolute path (a folder only its user may enter), else in
// the temp folder, which every user shares, as `name` + "-" + the user's id. Nothing is made
// here (see MakePrivateFolder in files.h).
std::string PerUserFolder(std::string_view name);
// The folder of this user's own lasting state (what jobs write and keep: the registry's user
// layer, the local spooler's job counter and documents), without a trailing separator:
// $XDG_STATE_HOME/kvt when that is an absolute path, else $HOME/.local/state/kvt (the home
// folder from the password database when HOME is not an absolute path). Empty when no home
// folder is known. Nothing is made here (see MakeStateFolder in files.h).
std::string StateFolder();

// The system code page: 65001 (UTF-8) unless KVT_CODEPAGE names 932 (Shift-JIS), read once.
// In UTF-8 no byte is a double-byte lead byte, and no byte of a multi-byte character is ever
// a separator, a dot or a colon.
std::uint32_t SystemCodePage();
void SetSystemCodePage(std::uint32_t codePage);  // 65001 or 932; others are ignored
bool IsLeadByte(unsigned char byte);

// The platform's split of a path into drive, folder, name and extension:
// drive = the first two characters when the second is ':'; folder = up to and including the
// last `\` or `/`; extension = from the last '.' after the folder; name = what lies between.
// Each part keeps at most 255 characters. A lead byte of the system code page is taken with
// the byte after it, which is never a separator or a dot.
struct PathParts {
  std::string drive;
  std::string folder;
  std::string name;
  std::string extension;  // with its dot; empty when there is none
};
PathParts SplitPath(std::string_view path);

}  // namespace plat
