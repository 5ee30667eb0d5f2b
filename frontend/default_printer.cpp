// The default printer.
#include "frontend/default_printer.h"

#include <vector>

#include "platform/process.h"
#include "platform/spooler.h"

namespace kvt::frontend {

std::optional<DefaultPrinter> PickDefaultPrinter(
    const std::function<std::optional<std::string>(const char*)>& environment,
    const std::string& fileDefault) {
  // The variables are tried in this order, so a set KVT_PRINTER wins over LPDEST and PRINTER; a
  // variable whose value is an empty string is passed over as if it were unset.
  for (const char* variable : {"KVT_PRINTER", "LPDEST", "PRINTER"}) {
    const std::optional<std::string> value = environment(variable);
    if (value && !value->empty()) return DefaultPrinter{*value, variable};
  }
  if (!fileDefault.empty()) return DefaultPrinter{fileDefault, "Default="};
  return std::nullopt;
}

std::optional<DefaultPrinter> FindDefaultPrinter() {
  std::vector<plat::ConfiguredPrinter> printers;
  std::string fileDefault;
  // A failed listing clears any default it may have filled in, so only the environment can name a
  // printer then.
  if (!plat::ListPrinters(&printers, &fileDefault)) fileDefault.clear();
  return PickDefaultPrinter(plat::EnvironmentVariable, fileDefault);
}

}  // namespace kvt::frontend
