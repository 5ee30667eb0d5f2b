// The registry's database: one SQLite connection with the settings that let several processes
// share the file, its statements and its write transactions. Internal to platform/posix; no
// SQLite type shows outside platform/posix.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace plat::detail {

class RegistryDatabase;

// One prepared statement; fails into the thread's last error.
class Statement {
 public:
  Statement(RegistryDatabase& database, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool Ok() const { return statement_ != nullptr; }
  // Parameters count from 1. Texts and bytes are copied by SQLite.
  Statement& Bind(int index, std::string_view text);
  Statement& Bind(int index, std::span<const std::uint8_t> bytes);
  Statement& Bind(int index, std::int64_t number);

  enum class Step { Row, Done, Failed };
  Step Next();
  // Runs a statement that yields no rows; false with the last error set.
  bool Run();

  std::int64_t Number(int column) const;
  std::string_view Text(int column) const;
  std::span<const std::uint8_t> Bytes(int column) const;

 private:
  RegistryDatabase& database_;
  sqlite3_stmt* statement_ = nullptr;
  bool bindFailed_ = false;
};

// How a layer's file is opened (registry.cpp stacks the layers).
enum class DatabaseUse {
  Read,         // the user's own layer, to read: the file must be there (NotFound otherwise)
  Write,        // the user's own layer: the file (and its folder, one level) made when missing,
                // private to the user (0600; a new folder 0700)
  ReadBelow,    // a layer underneath the user's: opened read-only and never changed
  WriteSystem,  // the system layer, by its administrator: made when missing readable by every
                // user (0644; a new folder 0755) and kept out of WAL mode, so that readers need
                // no file beside it and no write access
};

class RegistryDatabase {
 public:
  // Opens the database at `hostPath` for `use`; the file is never reached through a symbolic
  // link. To write, the file must be writable (AccessDenied otherwise) and the schema is made
  // when missing; to read, a missing file or schema is NotFound. Null on failure, with the last
  // error.
  static std::unique_ptr<RegistryDatabase> Open(const std::string& hostPath, DatabaseUse use);
  ~RegistryDatabase();
  RegistryDatabase(const RegistryDatabase&) = delete;
  RegistryDatabase& operator=(const RegistryDatabase&) = delete;

  // Runs `body` in an immediate transaction (the write lock is taken first, waiting at most
  // the busy time-out), committing when it returns true and rolling back otherwise.
  template <class Body>
  bool Write(Body&& body) {
    if (!Begin()) return false;
    return body() ? Commit() : Rollback();
  }

  // Number of rows the last statement changed.
  std::int64_t Changes() const;
  // Sets the last error for a SQLite result code and returns false.
  bool Fail(int resultCode) const;

  sqlite3* Handle() const { return db_; }

 private:
  explicit RegistryDatabase(sqlite3* db) : db_(db) {}
  bool Begin();
  bool Commit();
  bool Rollback();
  bool Execute(const char* sql);
  bool PrepareForWriting(bool walMode);
  bool SchemaPresent(bool* present);

  sqlite3* db_;
};

}  // namespace plat::detail
