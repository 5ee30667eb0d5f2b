// The registry: keys and values over the registry database (registry_database.h).
//
// How it works: an open key is an object of the handle table that owns a database connection of
// its own, the key's row id and the access it was opened with; a lock on the object lets one
// thread at a time use the connection. Keys are never deleted, so a row id stays valid while a
// handle holds it. Names are checked here, before any of them reaches the database, and reach
// it only as bound parameters.
//
// What it does not support: deleting keys, volatile keys, security descriptors, change
// notification, and keys opened relative to another open key (every path starts at the root).
#include "platform/registry.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string_view>
#include <utility>

#include "errno_map.h"
#include "handle_table.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "registry_database.h"

namespace plat {
namespace {

using detail::Fail;
using detail::RegistryDatabase;
using detail::Statement;

constexpr std::uint32_t kWriteAccess = kKeySetValue | kKeyCreateSubKey;

class RegistryKey final : public detail::KernelObject {
 public:
  RegistryKey(std::unique_ptr<RegistryDatabase> openDatabase, std::int64_t rowId,
              std::string keyPath, std::uint32_t rights)
      : database(std::move(openDatabase)), id(rowId), path(std::move(keyPath)), access(rights) {}

  std::mutex lock;  // the connection serves one call at a time
  const std::unique_ptr<RegistryDatabase> database;
  const std::int64_t id;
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

std::unique_ptr<RegistryDatabase> OpenDatabase(bool forWriting) {
  const std::string file = RegistryPath();
  auto database = RegistryDatabase::Open(file, forWriting);
  if (!database) LogOpenFailure(file);
  return database;
}

Handle RegisterKey(std::unique_ptr<RegistryDatabase> database, std::int64_t id,
                   std::string path, std::uint32_t access) {
  try {
    return detail::Register(
        std::make_shared<RegistryKey>(std::move(database), id, std::move(path), access));
  } catch (const std::bad_alloc&) {
    Fail(Error::NoMemory);
    return kNoHandle;
  }
}

// Runs `use` with the value's type and stored bytes while the row is at hand.
template <class Use>
bool WithValue(RegistryKey& key, std::string_view name, Use&& use) {
  Statement select(*key.database,
                   "SELECT type, data FROM registry_values WHERE key = ?1 AND name = ?2");
  select.Bind(1, key.id).Bind(2, name);
  switch (select.Next()) {
    case Statement::Step::Row: break;
    case Statement::Step::Done: return Fail(Error::NotFound);
    case Statement::Step::Failed: return false;
  }
  const auto stored = select.Bytes(1);
  if (stored.size() > kMaxValueSize) return Fail(Error::InvalidData);  // not one of ours
  return use(static_cast<ValueType>(select.Number(0)), stored);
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
  Statement upsert(*key.database,
                   "INSERT INTO registry_values(key, name, type, data) VALUES(?1, ?2, ?3, ?4) "
                   "ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, "
                   "data = excluded.data");
  return upsert.Bind(1, key.id)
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
  const char* named = std::getenv("KVT_REGISTRY");
  const std::string path = named && *named ? std::string(named) : SystemFolder() + "/registry.db";
  std::string host;
  return ToHostPath(path, &host) ? host : std::string();
}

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
  auto database = OpenDatabase(true);
  if (!database) return kNoHandle;
  std::int64_t id = 0;
  bool created = false;
  const bool done = database->Write([&] {
    // Every key above it first, with no class, then the key itself with its class.
    for (std::size_t end = normal.find('\\'); end != std::string::npos;
         end = normal.find('\\', end + 1)) {
      Statement insert(*database,
                       "INSERT OR IGNORE INTO registry_keys(path, class) VALUES(?1, '')");
      if (!insert.Bind(1, std::string_view(normal).substr(0, end)).Run()) return false;
    }
    Statement insert(*database,
                     "INSERT OR IGNORE INTO registry_keys(path, class) VALUES(?1, ?2)");
    if (!insert.Bind(1, normal).Bind(2, keyClass).Run()) return false;
    created = database->Changes() > 0;
    Statement select(*database, "SELECT id FROM registry_keys WHERE path = ?1");
    switch (select.Bind(1, normal).Next()) {
      case Statement::Step::Row: id = select.Number(0); return true;
      case Statement::Step::Done: return Fail(Error::InvalidData);  // the insert just made it
      case Statement::Step::Failed: break;
    }
    return false;
  });
  if (!done) return kNoHandle;
  const Handle key = RegisterKey(std::move(database), id, std::move(normal), access);
  if (key != kNoHandle && disposition) {
    *disposition = created ? KeyDisposition::CreatedNew : KeyDisposition::OpenedExisting;
  }
  return key;
}

Handle OpenKey(const char* path, std::uint32_t access) {
  std::string normal;
  if (!NormalKeyPath(path, &normal)) return kNoHandle;
  auto database = OpenDatabase((access & kWriteAccess) != 0);
  if (!database) return kNoHandle;
  std::int64_t id = 0;
  {
    Statement select(*database, "SELECT id FROM registry_keys WHERE path = ?1");
    switch (select.Bind(1, normal).Next()) {
      case Statement::Step::Row: id = select.Number(0); break;
      case Statement::Step::Done: Fail(Error::NotFound); return kNoHandle;
      case Statement::Step::Failed: return kNoHandle;
    }
  }
  return RegisterKey(std::move(database), id, std::move(normal), access);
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
  return key->database->Write(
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
  const bool done = key->database->Write([&] {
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
  return key->database->Write([&] {
    Statement remove(*key->database,
                     "DELETE FROM registry_values WHERE key = ?1 AND name = ?2");
    if (!remove.Bind(1, key->id).Bind(2, checked).Run()) return false;
    return key->database->Changes() > 0 || Fail(Error::NotFound);
  });
}

bool EnumerateValues(Handle handle, std::vector<RegistryValue>* values) {
  auto key = KeyFor(handle, kKeyQueryValue);
  if (!key) return false;
  if (!values) return Fail(Error::InvalidArgument);
  std::lock_guard guard(key->lock);
  Statement select(*key->database,
                   "SELECT name, type, data FROM registry_values WHERE key = ?1 ORDER BY name");
  select.Bind(1, key->id);
  std::vector<RegistryValue> found;
  Statement::Step step;
  try {
    while ((step = select.Next()) == Statement::Step::Row) {
      RegistryValue& value = found.emplace_back();
      value.name = select.Text(0);
      value.type = static_cast<ValueType>(select.Number(1));
      const auto bytes = select.Bytes(2);
      if (bytes.size() > kMaxValueSize) return Fail(Error::InvalidData);
      value.data.assign(bytes.begin(), bytes.end());
      if (value.type == ValueType::Text) value.data.push_back(0);
    }
  } catch (const std::bad_alloc&) {
    return Fail(Error::NoMemory);
  }
  if (step != Statement::Step::Done) return false;
  *values = std::move(found);
  return true;
}

bool EnumerateSubKeys(Handle handle, std::vector<std::string>* names) {
  auto key = KeyFor(handle, kKeyEnumerateSubKeys);
  if (!key) return false;
  if (!names) return Fail(Error::InvalidArgument);
  std::lock_guard guard(key->lock);
  // Every key below, in one range of the path index: after "path\" and before "path]" (']'
  // follows '\'); below the root, every path but its own. Only direct children are kept.
  const bool root = key->path.empty();
  const std::string prefix = root ? std::string() : key->path + '\\';
  Statement select(*key->database,
                   root ? "SELECT path FROM registry_keys WHERE path > ?1 ORDER BY path"
                        : "SELECT path FROM registry_keys WHERE path > ?1 AND path < ?2 "
                          "ORDER BY path");
  select.Bind(1, prefix);
  if (!root) select.Bind(2, key->path + ']');
  std::vector<std::string> found;
  Statement::Step step;
  try {
    while ((step = select.Next()) == Statement::Step::Row) {
      const std::string_view path = select.Text(0);
      if (path.size() <= prefix.size()) continue;
      const std::string_view name = path.substr(prefix.size());
      if (name.find('\\') == std::string_view::npos) found.emplace_back(name);
    }
  } catch (const std::bad_alloc&) {
    return Fail(Error::NoMemory);
  }
  if (step != Statement::Step::Done) return false;
  *names = std::move(found);
  return true;
}

}  // namespace plat
