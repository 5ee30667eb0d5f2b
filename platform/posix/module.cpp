// Modules: shared libraries loaded with the dynamic loader, with ordinals and resources taken
// from the module's export table (module_exports.h).
//
// How it works: a load opens the library with every symbol bound at once and kept local to it,
// checks its export table and indexes the table by name, ordinal and resource. Names are looked
// up in the table first and then among the library's own exported symbols; symbols of the
// libraries it depends on are not its entries. Each load is its own record, unloaded once;
// a process that keeps modules loaded has the library itself stay (module_cache.cpp).
//
// What it does not support: forwarded entries, names given as ordinals, resources by text
// name, and languages of resources. Only an absolute path is loaded: a bare or relative name
// would go through the loader's search or the current folder, where anyone may put a file.
#include "platform/module.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "errno_map.h"
#include "module_cache.h"
#include "platform/error.h"
#include "platform/module_exports.h"
#include "platform/paths.h"

namespace plat {

struct ModuleRecord {
  void* library = nullptr;
  void* linkMap = nullptr;  // the loader's record of this library, to tell its own symbols
  std::vector<void*> byOrdinal;  // index: ordinal - ordinalBase
  std::uint16_t ordinalBase = 0;
  std::unordered_map<std::string_view, void*> byName;  // names live in the loaded library
  std::map<std::pair<std::uint32_t, std::uint32_t>, const KvtResource*> resources;
};

namespace {

// Counts beyond these are taken for a damaged table rather than trusted.
constexpr std::uint32_t kMaxTableExports = 65535;
constexpr std::uint32_t kMaxTableResources = 65535;
constexpr std::uint32_t kExportTableVersion = 1;

// Modules that are loaded now, so that a stale or foreign value is refused, not followed.
struct LoadedModules {
  std::shared_mutex lock;
  std::unordered_set<ModuleRecord*> records;
};

LoadedModules& Loaded() {
  static auto* loaded = new LoadedModules;  // never destroyed: modules may unload during exit
  return *loaded;
}

// The library that holds `address`, as the loader's record; null when none does.
void* OwnerOf(const void* address) {
  Dl_info info{};
  void* owner = nullptr;
  if (dladdr1(address, &info, &owner, RTLD_DL_LINKMAP) == 0) return nullptr;
  return owner;
}

// Checks the table and indexes it; false (InvalidArgument) when anything is out of range.
bool IndexExportTable(const KvtExportTable& table, ModuleRecord* record) {
  if (table.magic != kKvtExportMagic || table.version != kExportTableVersion) {
    return detail::Fail(Error::InvalidArgument);
  }
  const std::uint32_t ordinalEnd = std::uint32_t{table.ordinalBase} + table.ordinalCount;
  if (table.ordinalBase == 0 || ordinalEnd > 0x10000 || table.exportCount > kMaxTableExports ||
      table.exportCount > table.ordinalCount || table.resourceCount > kMaxTableResources ||
      (table.exportCount > 0 && table.exports == nullptr) ||
      (table.resourceCount > 0 && table.resources == nullptr)) {
    return detail::Fail(Error::InvalidArgument);
  }
  record->ordinalBase = table.ordinalBase;
  record->byOrdinal.assign(table.ordinalCount, nullptr);
  record->byName.reserve(table.exportCount);
  for (std::uint32_t i = 0; i < table.exportCount; ++i) {
    const KvtExport& entry = table.exports[i];
    if (entry.address == nullptr || entry.ordinal < table.ordinalBase ||
        entry.ordinal >= ordinalEnd) {
      return detail::Fail(Error::InvalidArgument);
    }
    void*& slot = record->byOrdinal[entry.ordinal - table.ordinalBase];
    if (slot != nullptr) return detail::Fail(Error::InvalidArgument);  // ordinal given twice
    slot = entry.address;
    if (entry.name != nullptr && !record->byName.emplace(entry.name, entry.address).second) {
      return detail::Fail(Error::InvalidArgument);  // name given twice
    }
  }
  for (std::uint32_t i = 0; i < table.resourceCount; ++i) {
    const KvtResource& resource = table.resources[i];
    if (resource.data == nullptr && resource.size > 0) return detail::Fail(Error::InvalidArgument);
    if (!record->resources.emplace(std::pair{resource.type, resource.id}, &resource).second) {
      return detail::Fail(Error::InvalidArgument);
    }
  }
  return true;
}

// Why the loader refused a path: a missing file or folder, or a file that is no module.
Error LoadFailure(const std::string& hostPath) {
  struct stat status {};
  if (stat(hostPath.c_str(), &status) != 0) return detail::FromErrno(errno);
  return Error::InvalidArgument;
}

struct LibraryCloser {
  void operator()(void* library) const { dlclose(library); }
};

Module Load(const char* path) {
  if (path == nullptr || *path == '\0') {
    detail::Fail(Error::InvalidArgument);
    return nullptr;
  }
  std::string hostPath;
  if (!ToHostPath(path, &hostPath)) return nullptr;
  if (hostPath.empty() || hostPath.front() != '/') {
    detail::Fail(Error::InvalidArgument);
    return nullptr;
  }
  std::unique_ptr<void, LibraryCloser> library(detail::OpenModuleLibrary(hostPath));
  if (!library) {
    detail::Fail(LoadFailure(hostPath));
    return nullptr;
  }
  auto record = std::make_unique<ModuleRecord>();
  if (dlinfo(library.get(), RTLD_DI_LINKMAP, &record->linkMap) != 0) {
    detail::Fail(Error::Unknown);
    return nullptr;
  }
  const void* tableSymbol = dlsym(library.get(), KVT_EXPORT_TABLE_SYMBOL);
  // A table found in a library this one depends on is not this module's table.
  if (tableSymbol != nullptr && OwnerOf(tableSymbol) == record->linkMap &&
      !IndexExportTable(*static_cast<const KvtExportTable*>(tableSymbol), record.get())) {
    return nullptr;
  }
  // Entered before anything is released, so that a failed entry leaves nothing loaded.
  record->library = library.get();
  LoadedModules& loaded = Loaded();
  std::unique_lock hold(loaded.lock);
  loaded.records.insert(record.get());
  library.release();
  return record.release();
}

}  // namespace

Module LoadModule(const char* path) {
  try {
    return Load(path);
  } catch (const std::bad_alloc&) {
    detail::Fail(Error::NoMemory);
    return nullptr;
  }
}

bool UnloadModule(Module module) {
  std::unique_ptr<ModuleRecord> record;
  {
    LoadedModules& loaded = Loaded();
    std::unique_lock hold(loaded.lock);
    if (module == nullptr || loaded.records.erase(module) == 0) {
      return detail::Fail(Error::InvalidHandle);
    }
    record.reset(module);
  }
  // The table's names live in the library: drop the index before the library goes.
  void* library = record->library;
  record.reset();
  if (dlclose(library) != 0) return detail::Fail(Error::Unknown);
  return true;
}

void* FindEntry(Module module, const char* name) {
  if (name == nullptr) {
    detail::Fail(Error::InvalidArgument);
    return nullptr;
  }
  LoadedModules& loaded = Loaded();
  std::shared_lock hold(loaded.lock);
  if (module == nullptr || loaded.records.count(module) == 0) {
    detail::Fail(Error::InvalidHandle);
    return nullptr;
  }
  if (auto found = module->byName.find(name); found != module->byName.end()) {
    return found->second;
  }
  void* symbol = dlsym(module->library, name);
  if (symbol == nullptr || OwnerOf(symbol) != module->linkMap) {
    detail::Fail(Error::NotFound);
    return nullptr;
  }
  return symbol;
}

void* FindEntryByOrdinal(Module module, std::uint16_t ordinal) {
  LoadedModules& loaded = Loaded();
  std::shared_lock hold(loaded.lock);
  if (module == nullptr || loaded.records.count(module) == 0) {
    detail::Fail(Error::InvalidHandle);
    return nullptr;
  }
  const std::size_t index = static_cast<std::size_t>(ordinal) - module->ordinalBase;
  if (ordinal < module->ordinalBase || index >= module->byOrdinal.size() ||
      module->byOrdinal[index] == nullptr) {
    detail::Fail(Error::NotFound);
    return nullptr;
  }
  return module->byOrdinal[index];
}

bool FindResource(Module module, std::uint32_t type, std::uint32_t id, const void** data,
                  std::uint32_t* size) {
  if (data == nullptr || size == nullptr) return detail::Fail(Error::InvalidArgument);
  LoadedModules& loaded = Loaded();
  std::shared_lock hold(loaded.lock);
  if (module == nullptr || loaded.records.count(module) == 0) {
    return detail::Fail(Error::InvalidHandle);
  }
  const auto found = module->resources.find({type, id});
  if (found == module->resources.end()) return detail::Fail(Error::NotFound);
  *data = found->second->data;
  *size = found->second->size;
  return true;
}

bool PinModuleOf(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
    return detail::Fail(Error::NotFound);
  }
  // A reference that is never given back, on a library that may never be unmapped.
  if (dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) == nullptr) {
    return detail::Fail(Error::NotFound);
  }
  return true;
}

}  // namespace plat
