// The settings that decide where a job goes, published by the server and checked by clients
// (see server_settings.h).
#include "common/server_settings.h"

#include <cstring>
#include <filesystem>
#include <string_view>

#include "common/byte_order.h"
#include "platform/handle.h"
#include "platform/mapping.h"
#include "platform/output_target.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/spooler.h"

namespace kvt {
namespace {

// Eight bytes including the NUL, compared byte for byte by the reader. The writer stores them
// last.
constexpr char kMagic[8] = {'K', 'V', 'T', 'E', 'N', 'V', '1', '\0'};
// The text starts after the 8-byte magic and the 4-byte length.
constexpr std::size_t kTextOffset = 12;

// A path as the process that reads it sees it: relative ones from its own folder.
std::string Absolute(const std::string& path) {
  // An empty path stays empty, so a setting the process lacks publishes as an empty value.
  if (path.empty()) return path;
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  // If resolving fails, the path is kept as given. Otherwise lexically_normal collapses "." and
  // ".." parts, so "a/./b" and "a/b" resolve to the same text on both sides.
  return error ? path : absolute.lexically_normal().string();
}

// The value of `variable` in the record's text; nullopt when the text has no such line.
std::optional<std::string_view> ValueIn(std::string_view text, std::string_view variable) {
  // Reads line by line and returns the first match. The length test and the '=' test keep
  // "KVT_DRIVES" from matching a line such as "KVT_DRIVESX=...". "KVT_PRINTERS=" yields an empty
  // value rather than nullopt.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without '\n' is still examined, and the loop then ends on the empty rest.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.size() > variable.size() && line.starts_with(variable) &&
        line[variable.size()] == '=') {
      return line.substr(variable.size() + 1);
    }
  }
  return std::nullopt;
}

std::string Shown(std::string_view value) {
  return value.empty() ? std::string("none") : std::string(value);
}

}  // namespace

std::vector<ServerSetting> CurrentServerSettings() {
  // Both the server and the client build this list with the same function, so the compared values
  // are resolved alike and published in this order.
  return {
      {"KVT_PRINTERS", "printer file", Absolute(plat::PrinterFilePath())},
      {"KVT_DRIVES", "drive table", plat::DriveTable()},
      {"KVT_SYSTEM_FOLDER", "system folder", Absolute(plat::SystemFolder())},
      {"KVT_REGISTRY", "registry", Absolute(plat::RegistryPath())},
      // As the server uses it, so that "60" and no setting at all agree.
      {"KVT_STALL_LIMIT_SECONDS", "stall limit",
       std::to_string(plat::OutputStallLimitMs()) + " ms"},
  };
}

bool WriteServerSettings(std::span<unsigned char> block,
                         const std::vector<ServerSetting>& settings) {
  std::string text;
  for (const ServerSetting& setting : settings) {
    // A line end in a value would let it forge the lines after it.
    if (setting.value.find('\n') != std::string::npos) return false;
    text.append(setting.variable).append("=").append(setting.value).append("\n");
  }
  // Checks the size before subtracting so the unsigned difference cannot wrap. The text must be
  // strictly shorter than the room after the header, which is the same bound the reader applies.
  if (block.size() < kTextOffset || text.size() >= block.size() - kTextOffset) return false;
  std::memcpy(block.data() + kTextOffset, text.data(), text.size());
  StoreLe32(block.data() + sizeof kMagic, static_cast<std::uint32_t>(text.size()));
  // The magic is written after the text and the length, so the block carries its magic only once
  // both are in place.
  std::memcpy(block.data(), kMagic, sizeof kMagic);
  return true;
}

std::optional<std::string> DifferingServerSetting(std::span<const unsigned char> block,
                                                  const std::vector<ServerSetting>& own) {
  if (block.size() < kTextOffset || std::memcmp(block.data(), kMagic, sizeof kMagic) != 0) {
    return std::nullopt;
  }
  const std::uint32_t length = LoadLe32(block.data() + sizeof kMagic);
  // Rejects a length that would reach past the block before the view is read.
  if (length >= block.size() - kTextOffset) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(block.data() + kTextOffset), length);
  for (const ServerSetting& setting : own) {
    const std::optional<std::string_view> theirs = ValueIn(text, setting.variable);
    const std::string_view serverValue = theirs.value_or(std::string_view());
    // There are two ways to agree: the same value, or a server with no line for the setting while
    // this process's value is empty. For example, a server without a KVT_REGISTRY line and a
    // client registry of "C:\r" give "...: none, not C:\r".
    if (theirs.has_value() && serverValue == setting.value) continue;
    if (!theirs.has_value() && setting.value.empty()) continue;
    // Only the first differing setting is reported.
    return "the running replay server uses another " + std::string(setting.meaning) + " (" +
           setting.variable + "): " + Shown(serverValue) + ", not " + Shown(setting.value) +
           "; wait until it ends (1.2 s after its last job) or use the same setting";
  }
  return std::nullopt;
}

plat::Handle PublishServerSettings() {
  const plat::Handle block = plat::CreateFileMapping(plat::kInvalidHandle, plat::kPageReadWrite,
                                                     kServerSettingsBlockSize, kServerSettingsName);
  if (block == plat::kNoHandle) return plat::kNoHandle;
  // The view is only needed for writing; the returned handle is what keeps the block alive. If the
  // settings do not fit, the block is still returned, without its magic.
  void* view = plat::MapViewOfFile(block, plat::kMapAllAccess, 0, kServerSettingsBlockSize);
  if (view == nullptr) {
    plat::CloseHandle(block);
    return plat::kNoHandle;
  }
  WriteServerSettings({static_cast<unsigned char*>(view), kServerSettingsBlockSize},
                      CurrentServerSettings());
  plat::UnmapViewOfFile(view);
  return block;
}

std::optional<std::string> CheckServerSettings() {
  // Opening fails when no server has published a block, which counts as nothing to check.
  // OwnedHandle closes the handle on every return.
  const plat::OwnedHandle block(plat::OpenFileMapping(plat::kMapRead, kServerSettingsName));
  if (!block.Valid()) return std::nullopt;
  const void* view = plat::MapViewOfFile(block.get(), plat::kMapRead, 0, kServerSettingsBlockSize);
  if (view == nullptr) return std::nullopt;
  std::optional<std::string> refusal = DifferingServerSetting(
      {static_cast<const unsigned char*>(view), kServerSettingsBlockSize}, CurrentServerSettings());
  plat::UnmapViewOfFile(view);
  return refusal;
}

}  // namespace kvt
