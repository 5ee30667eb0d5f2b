// The registry: keys and values over the registry database (registry_database.h), in two layers.
//
// How it works: the user's own layer (a database in the user's state folder, or KVT_REGISTRY)
// lies over the system layer (registry.db in the system folder), which only its administrator
// writes and which is read only when it can be trusted (trust.h). Reads take a value from the
// user's layer, else from the system layer; writes and deletions go to the user's layer alone.
// UseSystemRegistry makes the system layer the only one, written directly (kvtreg --system).
// An open key is an object of the handle table that owns a database connection of its own per
// layer, the key's row id in each (0 where the layer lacks the key) and the access it was opened
// with; a lock on the object lets one thread at a time use the connections. Keys are never
// deleted, so a row id stays valid while a handle holds it. Names are checked here, before any of
// them reaches the database, and reach it only as bound parameters.
//
// What it does not support: deleting keys, volatile keys, security descriptors, change
// notification, and keys opened relative to another open key (every path starts at the root).
#include "platform/registry.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <span>
#include <string_view>
#include <utility>

#include "errno_map.h"
#include "handle_table.h"
#include "platform/log.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/trust.h"
#include "registry_database.h"

namespace plat {
namespace {

using detail::DatabaseUse;
using detail::Fail;
using detail::RegistryDatabase;
using detail::Statement;

std::atomic<bool> systemLayerOnly{false};

constexpr std::uint32_t kWriteAccess = kKeySetValue | kKeyCreateSubKey;

// One layer of an open key: its connection and the key's row id there (0: the layer lacks it).
struct Layer {
  std::unique_ptr<RegistryDatabase> database;
  std::int64_t id = 0;
  explicit operator bool() const { return database && id != 0; }
};

class RegistryKey final : public detail::KernelObject {
 public:
  RegistryKey(Layer ownLayer, Layer systemLayer, std::string keyPath, std::uint32_t rights)
      : own(std::move(ownLayer)), below(std::move(systemLayer)), path(std::move(keyPath)),
        access(rights) {}

  std::mutex lock;  // the connections serve one call at a time
  Layer own;        // where writes go; may lack the key when opened for reading only
  Layer below;      // read where `own` has no value; empty when there is no such layer or key
  const std::string path;
  const std::uint32_t access;
};

// The key behind a handle, when it was opened with every right in `needed`.
std::shared_ptr<RegistryKey> KeyFor(Handle handle, std::uint32_t needed) {
  auto key = detail::LookupAs<RegistryKey>(handle);
  if (key && (key->access & needed) != needed) {
    Fail(Error::AccessDenied);
    return nullptr;
  }
  return key;
}

bool HasControlCharacter(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The path as stored: names of 1 to kMaxKeyNameLength bytes without control characters,
// joined by single `\`; one trailing `\` dropped.
bool NormalKeyPath(const char* path, std::string* normal) {
  std::string_view text = path ? path : "";
  if (!text.empty() && text.back() == '\\') text.remove_suffix(1);
  if (text.size() > kMaxKeyPathLength || HasControlCharacter(text)) {
    return Fail(Error::InvalidArgument);
  }
  for (std::size_t start = 0; !text.empty() && start <= text.size();) {
    std::size_t end = text.find('\\', start);
    if (end == std::string_view::npos) end = text.size();
    if (end == start || end - start > kMaxKeyNameLength) return Fail(Error::InvalidArgument);
    start = end + 1;
  }
  normal->assign(text);
  return true;
}

bool ValueName(const char* name, std::string_view* checked) {
  *checked = name ? name : "";
  if (checked->size() > kMaxValueNameLength) return Fail(Error::InvalidArgument);
  return true;
}

void LogOpenFailure(const std::string& file) {
  const Error error = LastError();
  if (error == Error::NotFound) return;  // no registry yet is no fault
  SystemLog(LogLevel::Warning,
            "registry: cannot use " + (file.empty() ? std::string("(no path)") : file) + ": " +
                ErrorText(error));
  SetLastError(error);
}

// The layer that is written: the user's own, or the system one alone after UseSystemRegistry.
std::unique_ptr<RegistryDatabase> OpenOwnDatabase(bool forWriting) {
  const bool system = systemLayerOnly.load();
  const std::string file = RegistryPath();
  // The default place is the state folder, made (and checked) with its parents.
  const char* named = std::getenv("KVT_REGISTRY");
  if (forWriting && !system && !(named && *named)) {
    if (const std::string problem = MakeStateFolder(); !problem.empty()) {
      SystemLog(LogLevel::Warning, "registry: " + problem);
      Fail(Error::AccessDenied);
      return nullptr;
    }
  }
  if (file.empty() && !forWriting) {
    Fail(Error::NotFound);  // to read, a user without a home has the system layer alone
    return nullptr;
  }
  auto database = RegistryDatabase::Open(
      file, forWriting ? (system ? DatabaseUse::WriteSystem : DatabaseUse::Write)
                       : DatabaseUse::Read);
  if (!database) LogOpenFailure(file);
  return database;
}

// The system layer under the user's, read-only; null when there is none (missing, not trusted,
// unreadable: the last two said once in the system log), and always with UseSystemRegistry.
std::unique_ptr<RegistryDatabase> OpenSystemDatabase() {
  if (systemLayerOnly.load()) return nullptr;
  const Error before = LastError();
  std::unique_ptr<RegistryDatabase> database;
  static std::atomic<bool> told{false};
  if (const std::string problem = SystemRegistryProblem(); !problem.empty()) {
    if (!told.exchange(true)) SystemLog(LogLevel::Warning, "registry: " + problem);
  } else {
    const std::string file = SystemRegistryPath();
    database = RegistryDatabase::Open(file, DatabaseUse::ReadBelow);
    if (!database && LastError() != Error::NotFound && !told.exchange(true)) {
      SystemLog(LogLevel::Warning, "registry: cannot read the system registry " + file + ": " +
                                       ErrorText(LastError()));
    }
  }
  SetLastError(before);
  return database;
}

// The row id of the key `path` in `database`; 0 when it lacks the key, -1 on failure.
std::int64_t KeyId(RegistryDatabase& database, const std::string& path) {
  Statement select(database, "SELECT id FROM registry_keys WHERE path = ?1");
  switch (select.Bind(1, path).Next()) {
    case Statement::Step::Row: return select.Number(0);
    case Statement::Step::Done: return 0;
    case Statement::Step::Failed: break;
  }
  return -1;
}

// The key in the system layer, when there is one; failures there only hide the layer.
Layer SystemLayer(const std::string& path) {
  Layer layer;
  layer.database = OpenSystemDatabase();
  if (!layer.database) return layer;
  const Error before = LastError();
  layer.id = std::max<std::int64_t>(KeyId(*layer.database, path), 0);
  SetLastError(before);
  if (layer.id == 0) layer.database.reset();
  return layer;
}

// Creates the key `path` with every missing key above it in `database` (the class only on a key
// that is created), inside the caller's transaction; its row id, or 0 on failure. *created
// (may be null) tells whether the key itself was made.
std::int64_t InsertKey(RegistryDatabase& database, const std::string& path,
                       std::string_view keyClass, bool* created) {
  for (std::size_t end = path.find('\\'); end != std::string::npos;
       end = path.find('\\', end + 1)) {
    Statement insert(database, "INSERT OR IGNORE INTO registry_keys(path, class) VALUES(?1, '')");
    if (!insert.Bind(1, std::string_view(path).substr(0, end)).Run()) return 0;
  }
  Statement insert(database, "INSERT OR IGNORE INTO registry_keys(path, class) VALUES(?1, ?2)");
  if (!insert.Bind(1, path).Bind(2, keyClass).Run()) return 0;
  if (created) *created = database.Changes() > 0;
  const std::int64_t id = KeyId(database, path);
  if (id == 0) Fail(Error::InvalidData);  // the insert just made it
  return id > 0 ? id : 0;
}

Handle RegisterKey(Layer own, Layer below, std::string path, std::uint32_t access) {
  try {
    return detail::Register(
        std::make_shared<RegistryKey>(std::move(own), std::move(below), std::move(path), access));
  } catch (const std::bad_alloc&) {
    Fail(Error::NoMemory);
    return kNoHandle;
  }
}

enum class Lookup { Found, Missing, Failed };

// Runs `use` with the value's type and stored bytes in one layer while the row is at hand;
// *result gets what it returned when the value was found.
template <class Use>
Lookup LookUpIn(const Layer& layer, std::string_view name, Use& use, bool* result) {
  if (!layer) return Lookup::Missing;
  Statement select(*layer.database,
                   "SELECT type, data FROM registry_values WHERE key = ?1 AND name = ?2");
  select.Bind(1, layer.id).Bind(2, name);
  switch (select.Next()) {
    case Statement::Step::Row: break;
    case Statement::Step::Done: return Lookup::Missing;
    case Statement::Step::Failed: return Lookup::Failed;
  }
  const auto stored = select.Bytes(1);
  *result = stored.size() <= kMaxValueSize  // else not one of ours
                ? use(static_cast<ValueType>(select.Number(0)), stored)
                : Fail(Error::InvalidData);
  return Lookup::Found;
}

// The same with the value as the key shows it: the user's layer's, else the system layer's.
template <class Use>
bool WithValue(RegistryKey& key, std::string_view name, Use&& use) {
  bool result = false;
  for (const Layer* layer : {&key.own, &key.below}) {
    switch (LookUpIn(*layer, name, use, &result)) {
      case Lookup::Found: return result;
      case Lookup::Failed: return false;
      case Lookup::Missing: break;
    }
  }
  return Fail(Error::NotFound);
}

// The size a caller sees: a text with its terminator.
std::uint32_t VisibleSize(ValueType type, std::span<const std::uint8_t> stored) {
  return static_cast<std::uint32_t>(stored.size()) + (type == ValueType::Text ? 1 : 0);
}

std::uint32_t DecodeNumber(std::span<const std::uint8_t> bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

bool ReadStoredNumber(RegistryKey& key, std::string_view name, std::uint32_t* value) {
  return WithValue(key, name, [&](ValueType type, std::span<const std::uint8_t> stored) {
    if (type != ValueType::Number || stored.size() != 4) return Fail(Error::InvalidData);
    *value = DecodeNumber(stored);
    return true;
  });
}

bool StoreValue(RegistryKey& key, std::string_view name, ValueType type,
                std::span<const std::uint8_t> bytes) {
  Statement upsert(*key.own.database,
                   "INSERT INTO registry_values(key, name, type, data) VALUES(?1, ?2, ?3, ?4) "
                   "ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, "
                   "data = excluded.data");
  return upsert.Bind(1, key.own.id)
      .Bind(2, name)
      .Bind(3, static_cast<std::int64_t>(type))
      .Bind(4, bytes)
      .Run();
}

std::array<std::uint8_t, 4> EncodeNumber(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

}  // namespace

std::string RegistryPath() {
  if (systemLayerOnly.load()) return SystemRegistryPath();
  const char* named = std::getenv("KVT_REGISTRY");
  const std::string state = named && *named ? std::string() : StateFolder();
  if (!(named && *named) && state.empty()) return {};  // no home: no layer of the user's
  const std::string path = named && *named ? std::string(named) : state + "/registry.db";
  std::string host;
  return ToHostPath(path, &host) ? host : std::string();
}

std::string SystemRegistryPath() {
  std::string host;
  return ToHostPath(SystemFolder() + "/registry.db", &host) ? host : std::string();
}

std::string SystemRegistryProblem() {
  return ConfigurationProblem("the system registry", SystemRegistryPath());
}

void UseSystemRegistry(bool systemOnly) { systemLayerOnly.store(systemOnly); }

Handle CreateKey(const char* path, const char* className, std::uint32_t options,
                 std::uint32_t access, KeyDisposition* disposition) {
  if (options != kKeyNonVolatile) {
    Fail(Error::NotSupported);
    return kNoHandle;
  }
  std::string normal;
  const std::string_view keyClass = className ? className : "";
  if (!NormalKeyPath(path, &normal)) return kNoHandle;
  if (keyClass.size() > kMaxKeyPathLength) {
    Fail(Error::InvalidArgument);
    return kNoHandle;
  }
  Layer own;
  own.database = OpenOwnDatabase(true);
  if (!own.database) return kNoHandle;
  bool created = false;
  if (!own.database->Write([&] {
        own.id = InsertKey(*own.database, normal, keyClass, &created);
        return own.id != 0;
      })) {
    return kNoHandle;
  }
  Layer below = SystemLayer(normal);
  created = created && !below;
  const Handle key = RegisterKey(std::move(own), std::move(below), std::move(normal), access);
  if (key != kNoHandle && disposition) {
    *disposition = created ? KeyDisposition::CreatedNew : KeyDisposition::OpenedExisting;
  }
  return key;
}

Handle OpenKey(const char* path, std::uint32_t access) {
  std::string normal;
  if (!NormalKeyPath(path, &normal)) return kNoHandle;
  const bool forWriting = (access & kWriteAccess) != 0;
  Layer own;
  own.database = OpenOwnDatabase(forWriting);
  // To read, a user without a registry of their own yet still sees the system layer.
  if (!own.database && (forWriting || LastError() != Error::NotFound)) return kNoHandle;
  if (own.database) {
    own.id = KeyId(*own.database, normal);
    if (own.id < 0) return kNoHandle;
  }
  Layer below = SystemLayer(normal);
  if (!own && !below) {
    Fail(Error::NotFound);
    return kNoHandle;
  }
  // A key of the system layer alone is written in the user's layer from here on.
  if (forWriting && !own && !own.database->Write([&] {
        own.id = InsertKey(*own.database, normal, "", nullptr);
        return own.id != 0;
      })) {
    return kNoHandle;
  }
  return RegisterKey(std::move(own), std::move(below), std::move(normal), access);
}

bool CloseKey(Handle key) {
  if (!detail::LookupAs<RegistryKey>(key)) return false;
  return CloseHandle(key);
}

bool QueryValue(Handle handle, const char* name, ValueType* type, void* data,
                std::uint32_t* size) {
  std::string_view checked;
  if (!size) return Fail(Error::InvalidArgument);
  auto key = KeyFor(handle, kKeyQueryValue);
  if (!key || !ValueName(name, &checked)) return false;
  std::lock_guard guard(key->lock);
  return WithValue(*key, checked, [&](ValueType stored, std::span<const std::uint8_t> bytes) {
    const std::uint32_t needed = VisibleSize(stored, bytes);
    if (data) {
      if (needed > *size) {
        *size = needed;
        return Fail(Error::BufferTooSmall);
      }
      if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
      if (stored == ValueType::Text) static_cast<char*>(data)[bytes.size()] = '\0';
    }
    *size = needed;
    if (type) *type = stored;
    return true;
  });
}

bool ReadNumber(Handle handle, const char* name, std::uint32_t* value) {
  std::string_view checked;
  auto key = KeyFor(handle, kKeyQueryValue);
  if (!key || !ValueName(name, &checked)) return false;
  if (!value) return Fail(Error::InvalidArgument);
  std::lock_guard guard(key->lock);
  return ReadStoredNumber(*key, checked, value);
}

bool ReadText(Handle handle, const char* name, char* out, std::uint32_t outSize) {
  std::string_view checked;
  auto key = KeyFor(handle, kKeyQueryValue);
  if (!key || !ValueName(name, &checked)) return false;
  if (!out) return Fail(Error::InvalidArgument);
  std::lock_guard guard(key->lock);
  return WithValue(*key, checked, [&](ValueType type, std::span<const std::uint8_t> bytes) {
    if (type != ValueType::Text) return Fail(Error::InvalidData);
    if (bytes.size() >= outSize) return Fail(Error::BufferTooSmall);
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    out[bytes.size()] = '\0';
    return true;
  });
}

bool ReadBinary(Handle handle, const char* name, void* out, std::uint32_t outSize,
                std::uint32_t* size) {
  std::string_view checked;
  auto key = KeyFor(handle, kKeyQueryValue);
  if (!key || !ValueName(name, &checked)) return false;
  if (!size || (!out && outSize > 0)) return Fail(Error::InvalidArgument);
  std::lock_guard guard(key->lock);
  return WithValue(*key, checked, [&](ValueType type, std::span<const std::uint8_t> bytes) {
    if (type != ValueType::Binary) return Fail(Error::InvalidData);
    *size = static_cast<std::uint32_t>(bytes.size());
    if (bytes.size() > outSize) return Fail(Error::BufferTooSmall);
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    return true;
  });
}

bool SetValue(Handle handle, const char* name, ValueType type, const void* data,
              std::uint32_t size) {
  std::string_view checked;
  auto key = KeyFor(handle, kKeySetValue);
  if (!key || !ValueName(name, &checked)) return false;
  if ((!data && size > 0) || size > kMaxValueSize) return Fail(Error::InvalidArgument);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  switch (type) {
    case ValueType::Number:
      if (size != 4) return Fail(Error::InvalidArgument);
      break;
    case ValueType::Text:
      if (const void* end = size > 0 ? std::memchr(bytes, '\0', size) : nullptr) {
        size = static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(end) - bytes);
      }
      break;
    case ValueType::Binary: break;
    default: return Fail(Error::InvalidArgument);
  }
  std::lock_guard guard(key->lock);
  return key->own.database->Write(
      [&] { return StoreValue(*key, checked, type, std::span(bytes, size)); });
}

bool WriteNumber(Handle key, const char* name, std::uint32_t value) {
  const auto bytes = EncodeNumber(value);
  return SetValue(key, name, ValueType::Number, bytes.data(), 4);
}

bool WriteText(Handle key, const char* name, const char* text) {
  if (!text) return Fail(Error::InvalidArgument);
  const std::size_t length = std::strlen(text);
  if (length > kMaxValueSize) return Fail(Error::InvalidArgument);
  return SetValue(key, name, ValueType::Text, text, static_cast<std::uint32_t>(length));
}

bool WriteBinary(Handle key, const char* name, const void* data, std::uint32_t size) {
  return SetValue(key, name, ValueType::Binary, data, size);
}

bool CompareExchangeNumber(Handle handle, const char* name, std::uint32_t expected,
                           std::uint32_t desired, std::uint32_t* found) {
  std::string_view checked;
  auto key = KeyFor(handle, kKeyQueryValue | kKeySetValue);
  if (!key || !ValueName(name, &checked)) return false;
  if (!found) return Fail(Error::InvalidArgument);
  std::lock_guard guard(key->lock);
  std::uint32_t current = 0;
  // The user's layer's write lock is held while the value is read from either layer.
  const bool done = key->own.database->Write([&] {
    if (!ReadStoredNumber(*key, checked, &current)) return false;
    return current != expected ||
           StoreValue(*key, checked, ValueType::Number, EncodeNumber(desired));
  });
  if (done) *found = current;
  return done;
}

bool DeleteValue(Handle handle, const char* name) {
  std::string_view checked;
  auto key = KeyFor(handle, kKeySetValue);
  if (!key || !ValueName(name, &checked)) return false;
  std::lock_guard guard(key->lock);
  const bool deleted = key->own.database->Write([&] {
    Statement remove(*key->own.database,
                     "DELETE FROM registry_values WHERE key = ?1 AND name = ?2");
    if (!remove.Bind(1, key->own.id).Bind(2, checked).Run()) return false;
    return key->own.database->Changes() > 0 || Fail(Error::NotFound);
  });
  if (deleted || LastError() != Error::NotFound) return deleted;
  // A value of the system layer alone is its administrator's to delete.
  bool found = false;
  auto exists = [](ValueType, std::span<const std::uint8_t>) { return true; };
  if (LookUpIn(key->below, checked, exists, &found) == Lookup::Found) {
    return Fail(Error::AccessDenied);
  }
  return Fail(Error::NotFound);
}

namespace {

bool LessIgnoringCase(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

// The names a layer above holds, which hide the same names (regardless of case) below.
class Shadow {
 public:
  void Add(std::string_view name) { names_.insert(Folded(name)); }
  bool Hides(std::string_view name) const { return names_.count(Folded(name)) != 0; }

 private:
  static std::string Folded(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return folded;
  }
  std::set<std::string> names_;
};

// Appends the values of one layer that `shadow` does not hide, and adds their names to it.
bool AppendValues(const Layer& layer, Shadow& shadow, std::vector<RegistryValue>* values) {
  if (!layer) return true;
  Statement select(*layer.database,
                   "SELECT name, type, data FROM registry_values WHERE key = ?1 ORDER BY name");
  select.Bind(1, layer.id);
  const std::size_t above = values->size();
  Statement::Step step;
  while ((step = select.Next()) == Statement::Step::Row) {
    const std::string_view name = select.Text(0);
    if (shadow.Hides(name)) continue;
    RegistryValue& value = values->emplace_back();
    value.name = name;
    value.type = static_cast<ValueType>(select.Number(1));
    const auto bytes = select.Bytes(2);
    if (bytes.size() > kMaxValueSize) return Fail(Error::InvalidData);
    value.data.assign(bytes.begin(), bytes.end());
    if (value.type == ValueType::Text) value.data.push_back(0);
  }
  for (std::size_t i = above; i < values->size(); ++i) shadow.Add((*values)[i].name);
  return step == Statement::Step::Done;
}

// Appends the names of the direct sub-keys of `path` in one layer that `shadow` does not hide,
// and adds them to it.
bool AppendSubKeys(const Layer& layer, const std::string& path, Shadow& shadow,
                   std::vector<std::string>* names) {
  if (!layer) return true;
  // Every key below, in one range of the path index: after "path\" and before "path]" (']'
  // follows '\'); below the root, every path but its own. Only direct children are kept.
  const bool root = path.empty();
  const std::string prefix = root ? std::string() : path + '\\';
  Statement select(*layer.database,
                   root ? "SELECT path FROM registry_keys WHERE path > ?1 ORDER BY path"
                        : "SELECT path FROM registry_keys WHERE path > ?1 AND path < ?2 "
                          "ORDER BY path");
  select.Bind(1, prefix);
  if (!root) select.Bind(2, path + ']');
  const std::size_t above = names->size();
  Statement::Step step;
  while ((step = select.Next()) == Statement::Step::Row) {
    const std::string_view found = select.Text(0);
    if (found.size() <= prefix.size()) continue;
    const std::string_view name = found.substr(prefix.size());
    if (name.find('\\') == std::string_view::npos && !shadow.Hides(name)) {
      names->emplace_back(name);
    }
  }
  for (std::size_t i = above; i < names->size(); ++i) shadow.Add((*names)[i]);
  return step == Statement::Step::Done;
}

}  // namespace

bool EnumerateValues(Handle handle, std::vector<RegistryValue>* values) {
  auto key = KeyFor(handle, kKeyQueryValue);
  if (!key) return false;
  if (!values) return Fail(Error::InvalidArgument);
  std::lock_guard guard(key->lock);
  std::vector<RegistryValue> found;
  try {
    Shadow shadow;
    if (!AppendValues(key->own, shadow, &found) || !AppendValues(key->below, shadow, &found)) {
      return false;
    }
    std::sort(found.begin(), found.end(), [](const RegistryValue& a, const RegistryValue& b) {
      return LessIgnoringCase(a.name, b.name);
    });
  } catch (const std::bad_alloc&) {
    return Fail(Error::NoMemory);
  }
  *values = std::move(found);
  return true;
}

bool EnumerateSubKeys(Handle handle, std::vector<std::string>* names) {
  auto key = KeyFor(handle, kKeyEnumerateSubKeys);
  if (!key) return false;
  if (!names) return Fail(Error::InvalidArgument);
  std::lock_guard guard(key->lock);
  std::vector<std::string> found;
  try {
    Shadow shadow;
    if (!AppendSubKeys(key->own, key->path, shadow, &found) ||
        !AppendSubKeys(key->below, key->path, shadow, &found)) {
      return false;
    }
    std::sort(found.begin(), found.end(), LessIgnoringCase);
  } catch (const std::bad_alloc&) {
    return Fail(Error::NoMemory);
  }
  *names = std::move(found);
  return true;
}

}  // namespace plat
