// kvtreg: lists, reads, sets and deletes values of the registry, for a technician (the capture
// switch "KVCLUE" and its file "KVCLUEFILE", say).
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/command_line.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/registry.h"
#include "tools/kvtreg/value_text.h"

namespace {

// Success is returned as a literal 0 throughout.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "usage: kvtreg [--system] list [KEY]\n"
    "       kvtreg [--system] get KEY NAME\n"
    "       kvtreg [--system] [--allow-flat-key] set KEY NAME TYPE DATA\n"
    "       kvtreg [--system] delete KEY NAME\n"
    "       kvtreg -h | --help | --version\n"
    "\n"
    "Reads and changes the registry of this machine. KEY is a path of names joined by\n"
    "backslashes, such as 'SOFTWARE\\ORVEL\\PRINTER\\KVCLUE' (quoted in a shell); keys and value\n"
    "names match regardless of case. An empty NAME ('') is the key's unnamed value.\n"
    "\n"
    "  list     without KEY: every key, one path a line; with KEY: its sub-keys as lines\n"
    "           ending in a backslash, then its values, one a line: NAME, TYPE and DATA\n"
    "           separated by tabs (control characters shown as \\xNN)\n"
    "  get      the DATA of one value\n"
    "  set      writes one value, creating KEY when it is missing; TYPE is one of\n"
    "             dword   a 32-bit number: decimal, or hexadecimal after 0x\n"
    "             sz      a text\n"
    "             binary  hexadecimal digits, two per byte (none: an empty value)\n"
    "  delete   deletes one value\n"
    "\n"
    "Options come before the command. set refuses a KEY without a backslash (a shell drops\n"
    "unquoted backslashes: SOFTWARE\\ORVEL unquoted arrives as SOFTWAREORVEL); give\n"
    "--allow-flat-key to make such a key below the top on purpose.\n"
    "\n"
    "The registry is your own, the file KVT_REGISTRY names, else registry.db in your state\n"
    "folder ($XDG_STATE_HOME/kvt, else ~/.local/state/kvt), over the system registry,\n"
    "registry.db in the system folder (KVT_SYSTEM_FOLDER, else /var/lib/kvt): a value is\n"
    "read from yours, else from the system registry, and set and deleted in yours alone.\n"
    "The system registry is read only when nobody but root or you can change it. With\n"
    "--system, kvtreg reads and writes the system registry alone (as root: sudo kvtreg\n"
    "--system set ...).\n"
    "\n"
    "Exit status: 0 when done; 1 when it failed (no such key or value, a registry that\n"
    "cannot be read or written; one line on the error output says why); 2 on a usage error.\n";

// Prints the shared usage line for kvtreg and returns 2, the status the usage text promises.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "%s\n", kvt::cli::UsageLine("kvtreg", message).c_str());
  return kExitUsage;
}

// A key path whose backslashes a shell probably took away.
bool Flat(const std::string& path) { return path.find('\\') == std::string::npos; }

// Added to "no key" and flat-key messages, because a path with no backslash is the usual trace of
// an unquoted shell argument.
constexpr const char* kQuotingHint = " (quote the key: a shell drops unquoted backslashes)";

int Failed(const std::string& message) {
  std::fprintf(stderr, "kvtreg: %s\n", message.c_str());
  return kExitFailed;
}

// Set by --system while the command line is parsed in main, before any registry call. It is global
// so that SystemHint and ValueFailure can choose their wording without extra parameters.
bool systemOnly = false;

// What to do when the system registry refused a change.
std::string SystemHint() {
  // Only in --system mode, and only for AccessDenied, does a refusal point to sudo. In the merged
  // mode ValueFailure words a refused delete on its own.
  return systemOnly && plat::LastError() == plat::Error::AccessDenied
             ? " (the system registry is root's to change: sudo kvtreg --system ...)"
             : "";
}

// Goes through Printable, so a name with a tab shows as 'a\x09b' and a message stays on one line.
std::string Quoted(const std::string& text) { return "'" + kvt::tools::Printable(text) + "'"; }

std::string Reason() { return plat::ErrorText(plat::LastError()); }

// Why a key could not be opened or created, as one line; a bad path is a usage error.
int KeyFailure(const std::string& path) {
  // Reads the error left by the failed OpenKey or CreateKey. A malformed path is a usage error
  // with exit 2, while a missing key or an unusable registry file gives exit 1.
  switch (plat::LastError()) {
    case plat::Error::NotFound:
      return Failed("no key " + Quoted(path) + (Flat(path) ? kQuotingHint : ""));
    case plat::Error::InvalidArgument:
      return UsageError(Quoted(path) +
                        " is no key path: names of 1 to 255 characters without control "
                        "characters, joined by single backslashes");
    default:
      return Failed("cannot use the registry " + Quoted(plat::RegistryPath()) + " for " +
                    Quoted(path) + ": " + Reason() + SystemHint());
  }
}

int ValueFailure(const std::string& doing, const std::string& path, const std::string& name) {
  // A missing value is reported the same way whether it was being read, written or deleted.
  if (plat::LastError() == plat::Error::NotFound) {
    return Failed("no value " + Quoted(name) + " under " + Quoted(path));
  }
  // In the merged registry a value that cannot be deleted with AccessDenied is taken to live in
  // the system registry. Deletes go to the user's registry alone, so the message names root's
  // command.
  if (!systemOnly && doing == "delete" && plat::LastError() == plat::Error::AccessDenied) {
    return Failed(Quoted(name) + " under " + Quoted(path) +
                  " is a value of the system registry, not of yours; root deletes it with "
                  "sudo kvtreg --system delete");
  }
  return Failed("cannot " + doing + " " + Quoted(name) + " under " + Quoted(path) + ": " +
                Reason() + SystemHint());
}

// Every key below `path`, depth first, one path a line.
bool ListKeys(const std::string& path) {
  // Each child path is printed before its own sub-keys, so "A" comes before "A\B". The top ("") is
  // never printed. The first failure stops the walk and returns false with LastError still set for
  // the caller.
  const plat::OwnedHandle key(plat::OpenKey(path.c_str(), plat::kKeyRead));
  std::vector<std::string> names;
  if (!key.Valid() || !plat::EnumerateSubKeys(key.get(), &names)) return false;
  for (const std::string& name : names) {
    // At the top the path is empty, so children get no leading backslash.
    const std::string child = path.empty() ? name : path + "\\" + name;
    std::printf("%s\n", kvt::tools::Printable(child).c_str());
    if (!ListKeys(child)) return false;
  }
  return true;
}

int List(const std::string& path) {
  const plat::OwnedHandle key(plat::OpenKey(path.c_str(), plat::kKeyRead));
  if (!key.Valid()) return KeyFailure(path);
  std::vector<std::string> names;
  std::vector<plat::RegistryValue> values;
  // Both lists are fetched before anything is printed, so a failure prints only the error line.
  if (!plat::EnumerateSubKeys(key.get(), &names) || !plat::EnumerateValues(key.get(), &values)) {
    return Failed("cannot list " + Quoted(path) + ": " + Reason());
  }
  for (const std::string& name : names) {
    // The trailing backslash tells a sub-key line from a value line, since both start with a name.
    std::printf("%s\\\n", kvt::tools::Printable(name).c_str());
  }
  for (const plat::RegistryValue& value : values) {
    // With `printable` set, a tab or newline inside the data is escaped, so each value stays one
    // line of exactly three tab-separated fields.
    std::printf("%s\t%s\t%s\n", kvt::tools::Printable(value.name).c_str(),
                kvt::tools::TypeName(value.type).c_str(),
                kvt::tools::ShowValue(value.type, value.data, true).c_str());
  }
  return 0;
}

int ListAll() {
  // A registry not made yet has no keys.
  if (!ListKeys("") && plat::LastError() != plat::Error::NotFound) {
    return Failed("cannot list the registry " + Quoted(plat::RegistryPath()) + ": " + Reason());
  }
  return 0;
}

int Get(const std::string& path, const std::string& name) {
  // Opened for querying only, which is all Get needs.
  const plat::OwnedHandle key(plat::OpenKey(path.c_str(), plat::kKeyQueryValue));
  if (!key.Valid()) return KeyFailure(path);
  plat::ValueType type{};
  std::vector<std::uint8_t> data;
  std::uint32_t size = 0;
  // Sized first; a value that grew in between is asked for again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!plat::QueryValue(key.get(), name.c_str(), &type, nullptr, &size)) break;
    data.resize(size);
    if (plat::QueryValue(key.get(), name.c_str(), &type, data.data(), &size)) {
      // Shrinks to the size the second call gave, which can be smaller than the first answer.
      data.resize(size);
      // Without escaping, `get` prints the data as stored, for use in scripts.
      std::printf("%s\n", kvt::tools::ShowValue(type, data, false).c_str());
      return 0;
    }
    if (plat::LastError() != plat::Error::BufferTooSmall) break;
  }
  return ValueFailure("read", path, name);
}

int Set(const std::string& path, const std::string& name, const std::string& typeName,
        const std::string& text, bool allowFlatKey) {
  // The flat-key check comes before the type and data are parsed, so a key like SOFTWAREORVEL is
  // reported even when the data is also bad.
  if (Flat(path) && !allowFlatKey) {
    return UsageError("key " + Quoted(path) + " has no backslash" + kQuotingHint +
                      "; --allow-flat-key makes it as it stands");
  }
  kvt::tools::ParsedValue value;
  std::string reason;
  // Parsing before CreateKey means bad data never leaves a new, empty key behind.
  if (!kvt::tools::ParseValue(typeName, text, &value, &reason)) return UsageError(reason);
  const plat::OwnedHandle key(
      plat::CreateKey(path.c_str(), "", plat::kKeyNonVolatile, plat::kKeySetValue));
  if (!key.Valid()) return KeyFailure(path);
  if (!plat::SetValue(key.get(), name.c_str(), value.type, value.bytes.data(),
                      static_cast<std::uint32_t>(value.bytes.size()))) {
    return ValueFailure("write", path, name);
  }
  return 0;
}

int Delete(const std::string& path, const std::string& name) {
  // Deleting a value needs only set-value access on its key. A missing key is reported by
  // KeyFailure before any deletion is tried.
  const plat::OwnedHandle key(plat::OpenKey(path.c_str(), plat::kKeySetValue));
  if (!key.Valid()) return KeyFailure(path);
  if (!plat::DeleteValue(key.get(), name.c_str())) return ValueFailure("delete", path, name);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kvt::cli::HelpAndVersion asked;
  bool allowFlatKey = false;
  std::vector<kvt::cli::OptionSpec> specs = {
      {"allow-flat-key", 0, false, [&](std::string_view) { return allowFlatKey = true; }},
      {"system", 0, false, [&](std::string_view) { return systemOnly = true; }},
  };
  kvt::cli::AddHelpAndVersion(&asked, &specs);
  std::vector<std::string> arguments;
  // Options are taken only before the first operand. In "kvtreg list --system", --system is an
  // operand, so List looks for a key named "--system".
  if (const auto error = kvt::cli::ParseCommandLine({argv + 1, argv + argc}, specs, &arguments,
                                                    kvt::cli::Order::BeforeFirstOperand)) {
    return UsageError(*error);
  }
  // Help and version are answered only after a clean parse, so a bad option wins over --help.
  if (kvt::cli::AnswerHelpOrVersion(asked, "kvtreg", kUsage, KVT_VERSION)) return 0;
  if (arguments.empty()) return UsageError("no command");
  // UseSystemRegistry is switched on before any command runs. Otherwise a system registry that
  // cannot be used only draws a warning, and the command goes on with the user's registry alone.
  if (systemOnly) {
    plat::UseSystemRegistry(true);
  } else if (const std::string problem = plat::SystemRegistryProblem(); !problem.empty()) {
    std::fprintf(stderr, "kvtreg: %s; its values are left out\n", problem.c_str());
  }
  const std::string& command = arguments[0];
  const std::size_t operands = arguments.size() - 1;
  // Dispatch needs an exact, case-sensitive command name and an exact operand count.
  if (command == "list" && operands == 0) return ListAll();
  if (command == "list" && operands == 1) return List(arguments[1]);
  if (command == "get" && operands == 2) return Get(arguments[1], arguments[2]);
  if (command == "set" && operands == 4) {
    return Set(arguments[1], arguments[2], arguments[3], arguments[4], allowFlatKey);
  }
  if (command == "delete" && operands == 2) return Delete(arguments[1], arguments[2]);
  // A known command with the wrong count gets its own message, and anything else is an unknown
  // command.
  for (const char* known : {"list", "get", "set", "delete"}) {
    if (command == known) return UsageError("wrong number of operands for " + command);
  }
  return UsageError("unknown command " + Quoted(command));
}
