// The module directory: turns a module code into the full path of a driver module or data file,
// which lives in the folder of the driver's INI file and is named there under a fixed key.
// Built into the replay server and the despooler alike; it keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kvt {

// The INI section that names the driver family's modules.
inline constexpr const char* kModuleSection = "User Mode Printer Driver Information";
// The code of the despooler library (key UMDModule95).
inline constexpr std::uint16_t kDespoolerModuleCode = 79;

// The INI key of a module code, or null for a code without one (0, gaps, above 89).
const char* ModuleKey(std::uint16_t code);

// The length of the folder part of an INI path, separator included: everything up to the
// last `\` or `/`; with neither, a drive prefix ("D:"); otherwise 0. A byte after a lead byte of
// the system code page is never taken as a separator.
std::size_t IniFolderLength(std::string_view iniPath);

// Writes the INI file's folder followed by the value of the code's key into `out` (`outSize`
// bytes). `reserved` is ignored (callers pass 0). Fails, leaving `out` exactly as it was, when
// `out` or `iniPath` is null, the code has no key (the INI file is not read then), the key is
// missing or its value is "Error" (case-sensitive), or the result does not fit `outSize`.
// The value is read into 260 bytes, so at most 259 characters of it are used.
bool GetModulePath(std::uint32_t reserved, std::uint16_t code, char* out, std::size_t outSize,
                   const char* iniPath);

}  // namespace kvt
