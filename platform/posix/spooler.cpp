// The spooler's public calls: the printer file, the choice of backend for each printer, the
// checks every call makes, and the driver information, which comes from the printer file
// whichever backend prints.
//
// The printer file is an INI file, named by KVT_PRINTERS or else <system folder>/printers.ini,
// read anew at every OpenPrinter, one section per printer:
//   [Office Laser]
//   ; the local spooler delivers documents into this folder
//   Port=/var/spool/kvt/office/
//   Driver=Vantra 1200
//   DriverPath=D:\DRIVERS\VANTRA\VANTRA.DRV
//   Comment=second floor
//   [Shop Floor]
//   ; printed through this CUPS destination instead
//   CupsDestination=shopfloor
//   Driver=Vantra 1200
//   DriverFolder=/opt/kvt/drivers/vantra
// Comments stand on lines of their own: a ';' after a value is part of the value, as in every
// INI file the platform reads.
// A printer is configured when its section names a port or a CUPS destination; with both, the
// CUPS destination is used. DriverPath names the driver's file; DriverFolder its folder. Either
// gives the other: the folder of a driver path is the path up to its last separator, and the
// driver path of a folder alone is the folder ending in its separator.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "errno_map.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "spooler_backend.h"
#include "thread_output.h"

namespace plat {
namespace detail {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

bool IsPortName(std::string_view text) {
  if (text.size() < 3 || text.back() != ':') return false;
  return std::all_of(text.begin(), text.end() - 1,
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

void CopyText(char (&field)[260], std::string_view text) {
  const std::size_t length = std::min(text.size(), sizeof field - 1);
  std::memcpy(field, text.data(), length);
  field[length] = '\0';
}

}  // namespace detail

namespace {

using detail::Fail;
using detail::PrinterConfig;
using detail::SpoolerPrinter;

// Configured texts longer than this are refused rather than used cut.
constexpr std::uint32_t kConfigTextSize = 4096;

std::string ConfigFile() {
  const char* named = std::getenv("KVT_PRINTERS");
  if (named != nullptr && *named != '\0') return named;
  std::string folder = SystemFolder();
  if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += '/';
  return folder + "printers.ini";
}

// False when the value is too long to be taken whole.
bool ReadConfigText(const std::string& file, const std::string& section, const char* key,
                    std::string* value) {
  std::string buffer(kConfigTextSize, '\0');
  const std::uint32_t length =
      GetProfileString(section.c_str(), key, "", buffer.data(), kConfigTextSize, file.c_str());
  if (length >= kConfigTextSize - 1) return false;
  value->assign(buffer.data(), length);
  return true;
}

// A name that no section line can carry is not configured.
bool CanBeSectionName(std::string_view name) {
  if (name.size() > 259) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F || c == '[' || c == ']';
  });
}

bool ReadPrinterConfig(std::string_view name, PrinterConfig* config) {
  if (!CanBeSectionName(name)) return Fail(Error::NotFound);
  const std::string file = ConfigFile();
  config->name.assign(name);
  const std::pair<const char*, std::string*> keys[] = {
      {"Port", &config->port},
      {"CupsDestination", &config->cupsDestination},
      {"Driver", &config->driver},
      {"DriverPath", &config->driverPath},
      {"DriverFolder", &config->driverFolder},
      {"Comment", &config->comment},
  };
  // Absent optional keys are no failure: keep the caller's last error as it was.
  const Error before = LastError();
  for (const auto& [key, value] : keys) {
    if (!ReadConfigText(file, config->name, key, value)) return Fail(Error::InvalidArgument);
  }
  if (config->port.empty() && config->cupsDestination.empty()) return Fail(Error::NotFound);
  SetLastError(before);
  return true;
}

// A folder ending in a separator of its own style: '\' for a system path, '/' for a host path.
std::string WithSeparator(const std::string& folder) {
  const char last = folder.back();
  if (last == '/' || last == '\\') return folder;
  return folder + (folder.find('/') == std::string::npos ? '\\' : '/');
}

std::string DriverFolderOf(const PrinterConfig& config) {
  if (!config.driverFolder.empty()) return WithSeparator(config.driverFolder);
  const std::size_t cut = config.driverPath.find_last_of("\\/");
  if (cut == std::string::npos) return {};
  return config.driverPath.substr(0, cut + 1);
}

std::string DriverPathOf(const PrinterConfig& config) {
  if (!config.driverPath.empty()) return config.driverPath;
  if (!config.driverFolder.empty()) return WithSeparator(config.driverFolder);
  return {};
}

bool CopyOut(const std::string& text, char* out, std::uint32_t outSize, std::uint32_t* needed) {
  if (text.empty()) return Fail(Error::NotFound);
  const std::size_t size = text.size() + 1;
  if (needed != nullptr) *needed = static_cast<std::uint32_t>(std::min<std::size_t>(size, UINT32_MAX));
  if (size > outSize) return Fail(Error::BufferTooSmall);
  std::memcpy(out, text.c_str(), size);
  return true;
}

// Runs `body` and turns an allocation failure into the layer's error.
template <class Result, class Body>
Result WithoutThrowing(Result failed, Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    SetLastError(Error::NoMemory);
    return failed;
  }
}

}  // namespace

std::string PrinterFilePath() { return ConfigFile(); }

Handle OpenPrinter(const char* printerName) {
  if (printerName == nullptr || *printerName == '\0') {
    Fail(Error::InvalidArgument);
    return kNoHandle;
  }
  return WithoutThrowing(kNoHandle, [&] {
    PrinterConfig config;
    if (!ReadPrinterConfig(printerName, &config)) return kNoHandle;
    const bool throughCups = !config.cupsDestination.empty();
    std::shared_ptr<SpoolerPrinter> printer = throughCups
                                                  ? detail::OpenCupsPrinter(std::move(config))
                                                  : detail::OpenLocalPrinter(std::move(config));
    return printer ? detail::Register(std::move(printer)) : kNoHandle;
  });
}

std::uint32_t StartDocPrinter(Handle printer, const DocumentInfo& document) {
  auto target = detail::LookupAs<SpoolerPrinter>(printer);
  if (!target) return 0;
  if (document.dataType != nullptr && !detail::EqualsIgnoringCase(document.dataType, "RAW")) {
    Fail(Error::NotSupported);
    return 0;
  }
  return WithoutThrowing(std::uint32_t{0}, [&] { return target->StartDoc(document); });
}

bool WritePrinter(Handle printer, const void* bytes, std::uint32_t count, std::uint32_t* written) {
  if (written != nullptr) *written = 0;
  auto target = detail::LookupAs<SpoolerPrinter>(printer);
  if (!target) return false;
  if (written == nullptr || (bytes == nullptr && count != 0)) return Fail(Error::InvalidArgument);
  const bool ok = WithoutThrowing(false, [&] { return target->Write(bytes, count, written); });
  detail::NoteThreadWrite(*written);
  return ok;
}

bool EndDocPrinter(Handle printer) {
  auto target = detail::LookupAs<SpoolerPrinter>(printer);
  if (!target) return false;
  return WithoutThrowing(false, [&] { return target->EndDoc(); });
}

bool ClosePrinter(Handle printer) {
  auto target = detail::LookupAs<SpoolerPrinter>(printer);
  if (!target) return false;
  target->Discard();
  return detail::Unregister(printer);
}

bool GetPrinterInfo(Handle printer, PrinterInfo* info) {
  auto target = detail::LookupAs<SpoolerPrinter>(printer);
  if (!target) return false;
  if (info == nullptr) return Fail(Error::InvalidArgument);
  return WithoutThrowing(false, [&] {
    PrinterInfo answer{};
    detail::CopyText(answer.printerName, target->config.name);
    if (!target->Describe(&answer)) return false;
    *info = answer;
    return true;
  });
}

bool GetJobInfo(Handle printer, std::uint32_t jobId, JobInfo* info) {
  auto target = detail::LookupAs<SpoolerPrinter>(printer);
  if (!target) return false;
  if (info == nullptr || jobId == 0) return Fail(Error::InvalidArgument);
  return WithoutThrowing(false, [&] { return target->DescribeJob(jobId, info); });
}

bool GetPrinterDriverFolder(Handle printer, char* out, std::uint32_t outSize,
                            std::uint32_t* needed) {
  auto target = detail::LookupAs<SpoolerPrinter>(printer);
  if (!target) return false;
  if (out == nullptr && outSize != 0) return Fail(Error::InvalidArgument);
  return WithoutThrowing(false, [&] {
    return CopyOut(DriverFolderOf(target->config), out, outSize, needed);
  });
}

bool GetPrinterDriverPath(Handle printer, char* out, std::uint32_t outSize,
                          std::uint32_t* needed) {
  auto target = detail::LookupAs<SpoolerPrinter>(printer);
  if (!target) return false;
  if (out == nullptr && outSize != 0) return Fail(Error::InvalidArgument);
  return WithoutThrowing(false, [&] {
    return CopyOut(DriverPathOf(target->config), out, outSize, needed);
  });
}

bool FindPrinter(const char* printerName, std::string* port) {
  if (printerName == nullptr || port == nullptr) return Fail(Error::InvalidArgument);
  return WithoutThrowing(false, [&] {
    PrinterConfig config;
    if (!ReadPrinterConfig(printerName, &config)) return false;
    *port = config.cupsDestination.empty() ? config.port : std::string();
    return true;
  });
}

}  // namespace plat
