// Loads the CUPS backend (cups_spooler.cpp, built as libkvtplatform_cups.so) when the first
// printer that names a CUPS destination is opened, so that libcups and the thirty-odd libraries
// it brings are loaded only by a process that prints through CUPS: starting any other program
// costs what its own code costs.
//
// How it works: the module is looked for beside the platform library itself (the build's
// folder, or lib/kvt when installed), loaded once with every symbol bound at once and never
// unloaded (its printers' code must outlive every handle). A failed load is logged and retried
// at the next open, so a library installed while a server runs is found without a restart.
//
// What it does not support: a backend in another folder.
#include <dlfcn.h>

#include <mutex>
#include <string>

#include "errno_map.h"
#include "platform/log.h"
#include "spooler_backend.h"

namespace plat::detail {
namespace {

constexpr const char* kCupsBackendFile = "libkvtplatform_cups.so";
constexpr const char* kCupsBackendEntry = "KvtCupsOpenPrinter";

using OpenEntry = void (*)(PrinterConfig*, std::shared_ptr<SpoolerPrinter>*);

// The folder of the library this code is in, with its trailing '/'; empty when unknown.
std::string OwnFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&OwnFolder), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  const std::string path = info.dli_fname;
  const std::size_t cut = path.rfind('/');
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

OpenEntry LoadBackend() {
  static std::mutex lock;
  static OpenEntry entry = nullptr;
  std::lock_guard hold(lock);
  if (entry != nullptr) return entry;
  const std::string path = OwnFolder() + kCupsBackendFile;
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (library != nullptr) {
    entry = reinterpret_cast<OpenEntry>(dlsym(library, kCupsBackendEntry));
    if (entry != nullptr) return entry;
  }
  const char* why = dlerror();
  SystemLog(LogLevel::Error, "cannot load the CUPS printing backend " + path + ": " +
                                 (why != nullptr ? why : "entry missing") +
                                 "; reinstall kvt with its CUPS backend and libcups");
  return nullptr;
}

}  // namespace

std::shared_ptr<SpoolerPrinter> OpenCupsPrinter(PrinterConfig config) {
  const OpenEntry open = LoadBackend();
  if (open == nullptr) {
    Fail(Error::NotSupported);
    return nullptr;
  }
  std::shared_ptr<SpoolerPrinter> printer;
  open(&config, &printer);
  return printer;
}

}  // namespace plat::detail
