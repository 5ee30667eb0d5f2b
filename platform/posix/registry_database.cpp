// The registry's database on SQLite.
//
// How it works: each open key has a connection of its own. The file is in WAL mode, so readers
// never wait for a writer; every connection waits up to kBusyTimeoutMs for a lock instead of
// failing at once; every change runs in an immediate transaction, which takes the write lock
// before it reads, so a read-modify-write never works on a snapshot that another process has
// changed meanwhile. Commits are synchronous (FULL): a value the tool or a job wrote is on
// disk when the call returns.
//
// Schema (version 1, application id "KVTR"):
//   registry_keys(id, path UNIQUE NOCASE, class): one row per key, the root's path is ''.
//   registry_values(key, name NOCASE, type, data BLOB): texts stored without terminator.
//
// The system layer, which its administrator writes and every user reads without write access,
// uses a rollback journal instead: a reader then needs nothing beside the file.
//
// What it does not support: WAL needs shared memory beside the file, so the user's layer's
// folder must be writable, or the database's side files already there, even for reading. A
// file that is not a registry of this schema (another application id, a newer version) is
// refused.
#include "registry_database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "errno_map.h"

namespace plat::detail {
namespace {

constexpr int kBusyTimeoutMs = 10000;
constexpr std::int64_t kApplicationId = 0x4B565452;  // "KVTR"
constexpr std::int64_t kSchemaVersion = 1;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS registry_keys("
    "  id INTEGER PRIMARY KEY,"
    "  path TEXT NOT NULL UNIQUE COLLATE NOCASE,"
    "  class TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS registry_values("
    "  key INTEGER NOT NULL REFERENCES registry_keys(id),"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  PRIMARY KEY(key, name)) WITHOUT ROWID;"
    "INSERT OR IGNORE INTO registry_keys(path, class) VALUES('', '');"
    "PRAGMA application_id = 1263948882;"
    "PRAGMA user_version = 1;";
static_assert(kApplicationId == 1263948882);

Error FromSqlite(int resultCode, int systemErrno) {
  switch (resultCode & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return Error::TimedOut;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return Error::AccessDenied;
    case SQLITE_NOMEM: return Error::NoMemory;
    case SQLITE_FULL: return Error::DiskFull;
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
    case SQLITE_MISUSE: return Error::InvalidArgument;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_SCHEMA: return Error::InvalidData;
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR: return systemErrno != 0 ? FromErrno(systemErrno) : Error::Io;
    default: return Error::Unknown;
  }
}

// The folder that holds `path`, created (one level) with `mode` when missing; 0 or an errno
// value.
int MakeFolderOf(const std::string& path, mode_t mode) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return 0;
  const std::string folder = path.substr(0, slash);
  if (::mkdir(folder.c_str(), mode) == 0) return ::chmod(folder.c_str(), mode) == 0 ? 0 : errno;
  const int saved = errno;
  return saved == EEXIST ? 0 : saved;
}

// Makes the registry file, empty, when it is missing, with `mode` whatever the umask (SQLite
// gives its side files the same mode).
void MakeRegistryFile(const std::string& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return;
  ::fchmod(fd, mode);
  ::close(fd);
}

}  // namespace

// --- Statements ------------------------------------------------------------------------------

Statement::Statement(RegistryDatabase& database, const char* sql) : database_(database) {
  const int result = sqlite3_prepare_v2(database.Handle(), sql, -1, &statement_, nullptr);
  if (result != SQLITE_OK) {
    database.Fail(result);
    statement_ = nullptr;
  }
}

Statement::~Statement() { sqlite3_finalize(statement_); }

Statement& Statement::Bind(int index, std::string_view text) {
  if (statement_ && !bindFailed_) {
    // An empty view may have no address; SQLite would take that for NULL.
    const int result = sqlite3_bind_text64(statement_, index, text.empty() ? "" : text.data(),
                                           text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    bindFailed_ = result != SQLITE_OK && !database_.Fail(result);
  }
  return *this;
}

Statement& Statement::Bind(int index, std::span<const std::uint8_t> bytes) {
  if (statement_ && !bindFailed_) {
    const int result = bytes.empty()
                           ? sqlite3_bind_zeroblob(statement_, index, 0)
                           : sqlite3_bind_blob64(statement_, index, bytes.data(), bytes.size(),
                                                 SQLITE_TRANSIENT);
    bindFailed_ = result != SQLITE_OK && !database_.Fail(result);
  }
  return *this;
}

Statement& Statement::Bind(int index, std::int64_t number) {
  if (statement_ && !bindFailed_) {
    const int result = sqlite3_bind_int64(statement_, index, number);
    bindFailed_ = result != SQLITE_OK && !database_.Fail(result);
  }
  return *this;
}

Statement::Step Statement::Next() {
  if (!statement_ || bindFailed_) return Step::Failed;
  const int result = sqlite3_step(statement_);
  if (result == SQLITE_ROW) return Step::Row;
  if (result == SQLITE_DONE) return Step::Done;
  database_.Fail(result);
  return Step::Failed;
}

bool Statement::Run() {
  Step step;
  while ((step = Next()) == Step::Row) {
  }
  return step == Step::Done;
}

std::int64_t Statement::Number(int column) const {
  return sqlite3_column_int64(statement_, column);
}

std::string_view Statement::Text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  if (!text) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
}

std::span<const std::uint8_t> Statement::Bytes(int column) const {
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
  if (!bytes) return {};
  return {bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
}

// --- The connection --------------------------------------------------------------------------

std::unique_ptr<RegistryDatabase> RegistryDatabase::Open(const std::string& hostPath,
                                                         DatabaseUse use) {
  if (hostPath.empty()) {
    detail::Fail(Error::PathNotFound);
    return nullptr;
  }
  const bool forWriting = use == DatabaseUse::Write || use == DatabaseUse::WriteSystem;
  if (forWriting) {
    const bool system = use == DatabaseUse::WriteSystem;
    if (const int error = MakeFolderOf(hostPath, system ? 0755 : 0700)) {
      FailWithErrno(error == ENOENT ? ENOTDIR : error);
      return nullptr;
    }
    MakeRegistryFile(hostPath, system ? 0644 : 0600);  // if it cannot, SQLite's open below says why
  }
  const int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW |
                    (use == DatabaseUse::ReadBelow ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
                    (forWriting ? SQLITE_OPEN_CREATE : 0);
  sqlite3* db = nullptr;
  const int result = sqlite3_open_v2(hostPath.c_str(), &db, flags, nullptr);
  if (result != SQLITE_OK) {
    const int systemErrno = db ? sqlite3_system_errno(db) : 0;
    sqlite3_close(db);
    // With write access the folder is there now, so a missing file means a missing folder.
    SetLastError(forWriting && systemErrno == ENOENT ? Error::PathNotFound
                                                     : FromSqlite(result, systemErrno));
    return nullptr;
  }
  std::unique_ptr<RegistryDatabase> database(new RegistryDatabase(db));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (forWriting) {
    if (!database->PrepareForWriting(use == DatabaseUse::Write)) return nullptr;
  } else {
    bool present = false;
    if (!database->SchemaPresent(&present)) return nullptr;
    if (!present) {
      detail::Fail(Error::NotFound);
      return nullptr;
    }
  }
  return database;
}

RegistryDatabase::~RegistryDatabase() { sqlite3_close(db_); }

bool RegistryDatabase::Fail(int resultCode) const {
  SetLastError(FromSqlite(resultCode, sqlite3_system_errno(db_)));
  return false;
}

std::int64_t RegistryDatabase::Changes() const { return sqlite3_changes64(db_); }

bool RegistryDatabase::Execute(const char* sql) {
  const int result = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  return result == SQLITE_OK || Fail(result);
}

bool RegistryDatabase::Begin() { return Execute("BEGIN IMMEDIATE"); }

bool RegistryDatabase::Commit() {
  if (Execute("COMMIT")) return true;
  const Error error = LastError();
  Rollback();
  SetLastError(error);
  return false;
}

bool RegistryDatabase::Rollback() {
  // Keeps the error that made the body fail; a failed rollback leaves nothing to undo.
  const Error error = LastError();
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  SetLastError(error);
  return false;
}

bool RegistryDatabase::SchemaPresent(bool* present) {
  Statement application(*this, "PRAGMA application_id");
  Statement version(*this, "PRAGMA user_version");
  if (application.Next() != Statement::Step::Row || version.Next() != Statement::Step::Row) {
    return false;
  }
  const std::int64_t id = application.Number(0);
  const std::int64_t schema = version.Number(0);
  if ((id != 0 && id != kApplicationId) || schema > kSchemaVersion) {
    return detail::Fail(Error::InvalidData);  // another application's file, or a newer one
  }
  *present = id == kApplicationId && schema == kSchemaVersion;
  return true;
}

bool RegistryDatabase::PrepareForWriting(bool walMode) {
  if (sqlite3_db_readonly(db_, "main") == 1) return detail::Fail(Error::AccessDenied);
  // Outside a transaction, as SQLite requires; a no-op once the file is in that mode. Switching
  // a new file takes an exclusive lock for which SQLite calls no busy handler: of processes
  // that open the file first at the same time, all but one are told "busy" at once. They try
  // again, a millisecond apart, within the busy time-out.
  const char* mode = walMode ? "wal" : "delete";
  const std::string pragma = std::string("PRAGMA journal_mode = ") + mode;
  for (int waited = 0;; ++waited) {
    Statement journalMode(*this, pragma.c_str());
    const Statement::Step step = journalMode.Next();
    if (step == Statement::Step::Row) {
      if (journalMode.Text(0) != mode) return detail::Fail(Error::Io);
      break;
    }
    if (LastError() != Error::TimedOut || waited >= kBusyTimeoutMs) return false;
    sqlite3_sleep(1);
  }
  if (!Execute("PRAGMA synchronous = FULL")) return false;
  bool present = false;
  if (!SchemaPresent(&present)) return false;
  if (present) return true;
  return Write([&] {
    // Another process may have made it between the check and the lock.
    return SchemaPresent(&present) && (present || Execute(kSchema));
  });
}

}  // namespace plat::detail
