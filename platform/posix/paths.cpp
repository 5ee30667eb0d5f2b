// Paths: the turn of the system's own paths into host paths, the drive table, the temp and
// system folders, the system code page and the platform's split of a path into its parts.
//
// How it works: a system path has its `\` turned into `/` (a Shift-JIS trail byte that
// happens to be 0x5C is left alone) and a drive prefix "X:" replaced by the folder that the
// drive table gives for X. The drive table and the code page come from the environment
// (KVT_DRIVES, KVT_CODEPAGE) once, on first use, under a once-flag; later changes go through
// SetDriveFolder and SetSystemCodePage. The temp and system folders are read from the
// environment on every call, as the original system reads its temp path anew.
//
// Not supported: network names ("\\server\share" becomes "//server/share", an ordinary host
// path); host file names that contain a `\` cannot be reached through a system path.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

#include "errno_map.h"
#include "platform/paths.h"

namespace plat {
namespace {

constexpr std::uint32_t kUtf8 = 65001;
constexpr std::uint32_t kShiftJis = 932;
constexpr std::size_t kMaxPartLength = 255;

struct Settings {
  std::once_flag loaded;
  std::shared_mutex lock;
  std::array<std::string, 26> driveFolders;  // "" when the drive is not mapped
  std::atomic<std::uint32_t> codePage{kUtf8};
};

Settings& TheSettings() {
  static Settings* settings = new Settings;  // never destroyed: paths may be used during exit
  return *settings;
}

int DriveIndex(char letter) {
  if (letter >= 'A' && letter <= 'Z') return letter - 'A';
  if (letter >= 'a' && letter <= 'z') return letter - 'a';
  return -1;
}

// A host folder as the drive table keeps it: no trailing '/' except for the root itself.
std::string_view TrimmedFolder(std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  return folder;
}
std::string TrimFolder(std::string_view folder) { return std::string(TrimmedFolder(folder)); }

// The value of an environment variable, or `fallback` when it is unset or empty.
std::string_view EnvironmentOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string_view(value) : fallback;
}

std::string_view TempFolderText() { return EnvironmentOr("TMPDIR", "/tmp/"); }
std::string_view SystemFolderText() {
  return TrimmedFolder(EnvironmentOr("KVT_SYSTEM_FOLDER", KVT_DEFAULT_SYSTEM_FOLDER));
}

// Writes `text`, and a '/' when `separator`, into `out` as the fixed-buffer calls do.
std::uint32_t CopyFolderOut(std::string_view text, bool separator, char* out,
                            std::uint32_t outSize) {
  const std::size_t length = text.size() + (separator ? 1 : 0);
  if (out == nullptr || length >= outSize) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(length + 1, UINT32_MAX));
  }
  std::memcpy(out, text.data(), text.size());
  if (separator) out[text.size()] = '/';
  out[length] = '\0';
  return static_cast<std::uint32_t>(length);
}

// Reads "D=/srv/drv;C=/"; malformed entries are skipped.
void LoadDriveTable(std::string_view text, std::array<std::string, 26>* folders) {
  while (!text.empty()) {
    std::size_t end = text.find(';');
    std::string_view entry = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (entry.size() < 3 || entry[1] != '=') continue;
    int drive = DriveIndex(entry[0]);
    if (drive < 0) continue;
    (*folders)[drive] = TrimFolder(entry.substr(2));
  }
}

Settings& LoadedSettings() {
  Settings& settings = TheSettings();
  std::call_once(settings.loaded, [&settings] {
    if (const char* drives = std::getenv("KVT_DRIVES")) LoadDriveTable(drives, &settings.driveFolders);
    const char* codePage = std::getenv("KVT_CODEPAGE");
    if (codePage && std::string_view(codePage) == "932") settings.codePage = kShiftJis;
  });
  return settings;
}

// The length of the character at `text[i]`: two bytes for a lead byte with a byte after it.
std::size_t CharLength(std::string_view text, std::size_t i) {
  return IsLeadByte(static_cast<unsigned char>(text[i])) && i + 1 < text.size() ? 2 : 1;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Cuts a part to 255 bytes without splitting a double-byte character.
std::string CutPart(std::string_view part) {
  if (part.size() <= kMaxPartLength) return std::string(part);
  std::size_t keep = 0;
  while (keep < part.size()) {
    std::size_t next = keep + CharLength(part, keep);
    if (next > kMaxPartLength) break;
    keep = next;
  }
  return std::string(part.substr(0, keep));
}

// `\` to `/`, leaving the second byte of a double-byte character as it is.
void AppendHostSeparators(std::string_view text, std::string* out) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = CharLength(text, i);
    if (length == 1 && text[i] == '\\') {
      out->push_back('/');
    } else {
      out->append(text.substr(i, length));
    }
    i += length;
  }
}

}  // namespace

namespace {

bool BuildHostPath(std::string_view path, std::string* hostPath) {
  std::string result;
  result.reserve(path.size() + 16);
  int drive = path.size() >= 2 && path[1] == ':' ? DriveIndex(path[0]) : -1;
  if (drive >= 0) {
    Settings& settings = LoadedSettings();
    {
      std::shared_lock guard(settings.lock);
      result = settings.driveFolders[drive];
    }
    if (result.empty()) return detail::Fail(Error::PathNotFound);
    std::string_view rest = path.substr(2);
    // "D:x" and "D:\x" both lead into the drive's folder; the folder holds no trailing '/'
    // (except the root), so exactly one separator joins them.
    while (!rest.empty() && IsSeparator(rest.front())) rest.remove_prefix(1);
    if (!rest.empty() && result.back() != '/') result.push_back('/');
    AppendHostSeparators(rest, &result);
  } else {
    AppendHostSeparators(path, &result);
  }
  *hostPath = std::move(result);
  return true;
}

}  // namespace

bool ToHostPath(std::string_view path, std::string* hostPath) {
  if (!hostPath || path.find('\0') != std::string_view::npos) {
    return detail::Fail(Error::InvalidArgument);
  }
  try {
    return BuildHostPath(path, hostPath);
  } catch (const std::bad_alloc&) {
    return detail::Fail(Error::NoMemory);
  }
}

std::string DriveTable() {
  Settings& settings = LoadedSettings();
  std::shared_lock guard(settings.lock);
  std::string table;
  for (std::size_t drive = 0; drive < settings.driveFolders.size(); ++drive) {
    if (settings.driveFolders[drive].empty()) continue;
    if (!table.empty()) table += ';';
    table += static_cast<char>('A' + drive);
    table += '=';
    table += settings.driveFolders[drive];
  }
  return table;
}

void SetDriveFolder(char drive, std::string_view hostFolder) {
  int index = DriveIndex(drive);
  if (index < 0) return;
  Settings& settings = LoadedSettings();
  std::unique_lock guard(settings.lock);
  settings.driveFolders[index] = TrimFolder(hostFolder);
}

std::string TempFolder() {
  std::string result(TempFolderText());
  if (result.back() != '/') result.push_back('/');
  return result;
}

std::uint32_t GetTempPath(char* out, std::uint32_t outSize) {
  const std::string_view folder = TempFolderText();
  return CopyFolderOut(folder, folder.back() != '/', out, outSize);
}

std::string PerUserFolder(std::string_view name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    std::string folder = TrimFolder(runtime);
    if (folder.back() != '/') folder.push_back('/');
    return folder + std::string(name);
  }
  return TempFolder() + std::string(name) + "-" + std::to_string(::geteuid());
}

std::string StateFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') {
    const std::string folder = TrimFolder(state);
    return (folder == "/" ? "" : folder) + "/kvt";
  }
  std::string home;
  if (const char* variable = std::getenv("HOME"); variable && variable[0] == '/') {
    home = variable;
  } else {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(std::max(suggested, 16384L)));
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
      return {};
    }
    home = found->pw_dir;
  }
  home = TrimFolder(home);
  return (home == "/" ? "" : home) + "/.local/state/kvt";
}

std::string SystemFolder() { return std::string(SystemFolderText()); }

std::uint32_t GetSystemFolder(char* out, std::uint32_t outSize) {
  return CopyFolderOut(SystemFolderText(), false, out, outSize);
}

std::string ProgramFolder() {
  std::array<char, 4096> buffer{};
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return {};
  std::string path(buffer.data(), static_cast<std::size_t>(length));
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  path.resize(slash + 1);
  return path;
}

std::uint32_t SystemCodePage() { return LoadedSettings().codePage.load(std::memory_order_relaxed); }

void SetSystemCodePage(std::uint32_t codePage) {
  if (codePage != kUtf8 && codePage != kShiftJis) return;
  LoadedSettings().codePage.store(codePage, std::memory_order_relaxed);
}

bool IsLeadByte(unsigned char byte) {
  if (SystemCodePage() != kShiftJis) return false;
  return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

PathParts SplitPath(std::string_view path) {
  PathParts parts;
  std::size_t start = 0;
  if (path.size() >= 2 && path[1] == ':' && !IsLeadByte(static_cast<unsigned char>(path[0]))) {
    parts.drive = std::string(path.substr(0, 2));
    start = 2;
  }
  // One walk finds the end of the folder and the last dot; a dot before the folder's end
  // belongs to the folder and is forgotten when a later separator comes.
  std::size_t folderEnd = start;
  std::size_t lastDot = std::string_view::npos;
  for (std::size_t i = start; i < path.size();) {
    std::size_t length = CharLength(path, i);
    if (length == 1) {
      if (IsSeparator(path[i])) {
        folderEnd = i + 1;
        lastDot = std::string_view::npos;
      } else if (path[i] == '.') {
        lastDot = i;
      }
    }
    i += length;
  }
  std::size_t nameEnd = lastDot == std::string_view::npos ? path.size() : lastDot;
  parts.folder = CutPart(path.substr(start, folderEnd - start));
  parts.name = CutPart(path.substr(folderEnd, nameEnd - folderEnd));
  parts.extension = CutPart(path.substr(nameEnd));
  return parts;
}

}  // namespace plat
