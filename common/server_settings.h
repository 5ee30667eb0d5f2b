// The settings a replay server was started with that decide where and how a job goes: the
// printer file, the drive table, the system folder, the registry and the output stall limit. A server takes them from the environment
// of the process that started it and keeps them for its whole life, so a client whose own
// differ would have its job printed through printers, drives or a registry it did not mean. The
// server publishes its settings in a shared block; a client compares them with its own before
// it announces a job and, when one differs, is refused with one line that names it.
//
// The block "KVmapServerSettings" (kServerSettingsBlockSize bytes), written once by the server
// before it creates its announcement area, so a client that found the area finds it complete:
//   /*0x00*/ char     magic[8]   "KVTENV1\0"
//   /*0x08*/ uint32_t length     little-endian byte count of the text, < size - 12
//   /*0x0C*/ char     text[]     one line per setting, "VARIABLE=value\n", in kServerSettings order
// A value too long for the block is not published: the block then stays without its magic,
// and clients check nothing (as with a server that publishes no block).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/handle.h"

namespace kvt {

inline constexpr const char* kServerSettingsName = "KVmapServerSettings";
inline constexpr std::size_t kServerSettingsBlockSize = 16384;

struct ServerSetting {
  const char* variable;  // the environment variable that sets it, e.g. "KVT_PRINTERS"
  const char* meaning;   // in words, e.g. "printer file"
  std::string value;     // as this process resolves it (absolute paths)
};

// This process's settings, resolved as the platform uses them.
std::vector<ServerSetting> CurrentServerSettings();

// Writes `settings` into `block`; false (the block left as it was) when they do not fit.
bool WriteServerSettings(std::span<unsigned char> block, const std::vector<ServerSetting>& settings);

// The first of `own` whose value differs from the one in `block`, as the one line a client
// shows ("the running replay server uses another printer file ... "); nullopt when all agree,
// or when the block holds no readable record.
std::optional<std::string> DifferingServerSetting(std::span<const unsigned char> block,
                                                  const std::vector<ServerSetting>& own);

// The server's side: creates the block and publishes this process's settings. The handle
// keeps the block while the server runs (kNoHandle when it could not be made; the server runs
// on, unchecked).
plat::Handle PublishServerSettings();

// The client's side: the line that refuses a job when the running server's settings differ
// from this process's; nullopt when they agree or no server publishes any.
std::optional<std::string> CheckServerSettings();

}  // namespace kvt
