// Resident modules: a long-running process that loads the same modules for every job (the
// replay server: the despooler, and through it the job-control, output, resource and
// job-language modules and the status monitor) keeps them loaded between jobs instead of
// mapping, relocating, running the constructors of and unmapping each one every time.
//
// How it works: after KeepModulesLoaded(), every library opened by path is opened, by its
// resolved path, once more by the cache, and that reference is kept, under the resolved path
// and the file's identity (device, inode, size, modification time). The loader shares a loaded
// library with every later open of the same file, so a load of a resident module costs a
// look-up and a reference. Loading by the resolved path matters: the loader matches a name it
// has loaded before without looking at the file, so a link pointed elsewhere, or a file that
// is gone, would keep the old library served. When the file at a path has been replaced, the
// cache lets its reference to the old library go first, so the load maps the new file, unless
// a job still runs the old library: the loader then hands out the old one, as it always did
// while another job held it, and the cache keeps nothing for it, so a later load tries again. Each load is still its own record for the caller (module.cpp)
// and each caller unloads once; a library that a caller still holds is never unloaded by the
// cache. Modules keep their per-job state per job (several jobs of one server already share one
// loaded copy of each), so a job finds nothing of an earlier one in them.
//
// What it does not support: giving resident libraries up while the process runs; a file whose
// contents are rewritten in place without a change of size or modification time.
#include "module_cache.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "platform/module.h"

namespace plat {
namespace {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long modifiedNs = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct Resident {
  FileIdentity identity;
  void* library = nullptr;  // the cache's own reference
};

struct ResidentModules {
  std::mutex lock;
  bool keep = false;
  std::unordered_map<std::string, Resident> byPath;  // resolved path
  // Resolved paths whose file was replaced while a job still ran the old library.
  std::unordered_set<std::string> replacedInUse;
};

ResidentModules& Residents() {
  static auto* residents = new ResidentModules;  // never destroyed: libraries stay to the end
  return *residents;
}

std::optional<std::string> ResolvedPath(const std::string& hostPath) {
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(hostPath.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino, status.st_size,
                      status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec};
}

void* OpenLibrary(const std::string& hostPath) {
  return dlopen(hostPath.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// True when a load of `hostPath` would return a library loaded already rather than map the
// file. Takes no reference.
bool LoadedAlready(const std::string& hostPath) {
  void* loaded = dlopen(hostPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (loaded == nullptr) return false;
  dlclose(loaded);
  return true;
}

}  // namespace

void KeepModulesLoaded() {
  ResidentModules& residents = Residents();
  std::lock_guard hold(residents.lock);
  residents.keep = true;
}

namespace detail {

void* OpenModuleLibrary(const std::string& hostPath) {
  ResidentModules& residents = Residents();
  {
    std::lock_guard hold(residents.lock);
    if (!residents.keep) return OpenLibrary(hostPath);
  }
  // A bare name is the loader's to find.
  if (hostPath.find('/') == std::string::npos) return OpenLibrary(hostPath);
  // Loaded by the resolved path it is kept under (see above).
  const std::optional<std::string> resolved = ResolvedPath(hostPath);
  const std::optional<FileIdentity> identity =
      resolved ? IdentityOf(*resolved) : std::nullopt;
  if (!identity) return nullptr;  // the caller looks at the path to say why

  void* replaced = nullptr;
  std::unique_lock hold(residents.lock);
  const auto found = residents.byPath.find(*resolved);
  if (found != residents.byPath.end()) {
    if (found->second.identity == *identity) {
      hold.unlock();
      return OpenLibrary(*resolved);
    }
    replaced = found->second.library;
    residents.byPath.erase(found);
  }
  const bool oldMayLinger = replaced != nullptr || residents.replacedInUse.count(*resolved) > 0;
  hold.unlock();
  if (replaced != nullptr) dlclose(replaced);
  if (oldMayLinger) {
    // Still loaded: a job runs the old library, and the loader hands it out for this path
    // until that job lets it go. Nothing is kept for it, so a later load looks again.
    const bool inUse = LoadedAlready(*resolved);
    hold.lock();
    if (inUse) {
      residents.replacedInUse.insert(*resolved);
    } else {
      residents.replacedInUse.erase(*resolved);
    }
    hold.unlock();
    if (inUse) return OpenLibrary(*resolved);
  }

  void* library = OpenLibrary(*resolved);
  if (library == nullptr) return nullptr;
  void* own = OpenLibrary(*resolved);
  if (own == nullptr) return library;
  hold.lock();
  const bool entered = residents.byPath.emplace(*resolved, Resident{*identity, own}).second;
  hold.unlock();
  if (!entered) dlclose(own);  // another thread made it resident meanwhile
  return library;
}

}  // namespace detail
}  // namespace plat
