// The printer a job goes to when its command names neither an output file nor a printer, found
// as print commands find theirs: the environment's KVT_PRINTER, then LPDEST and PRINTER (in
// lp's order), then the printer file's `Default=` line.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kvt::frontend {

struct DefaultPrinter {
  std::string name;
  std::string source;  // where it was found: "KVT_PRINTER", "LPDEST", "PRINTER" or "Default="
};

// The first of the environment variables (looked up by `environment`; an empty value counts as
// unset), then `fileDefault` (the printer file's Default= line); nullopt when none names one.
std::optional<DefaultPrinter> PickDefaultPrinter(
    const std::function<std::optional<std::string>(const char*)>& environment,
    const std::string& fileDefault);

// PickDefaultPrinter with this process's environment and printer file.
std::optional<DefaultPrinter> FindDefaultPrinter();

}  // namespace kvt::frontend
