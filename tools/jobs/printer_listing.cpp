// kvtq's list of printers (see printer_listing.h).
#include "tools/jobs/printer_listing.h"

#include <algorithm>
#include <cctype>

#include "frontend/submit_checks.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "tools/jobs/job_listing.h"

namespace kvt::tools {
namespace {

// Compares lengths first so std::equal never reads past `b`, then compares byte by byte through
// tolower on unsigned char; for example "Office" and "OFFICE" match. An empty `defaultPrinter`
// matches only a printer whose name is empty.
bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Opening a CUPS printer asks the scheduler for its queue.
std::string CupsProblem(const plat::ConfiguredPrinter& printer) {
  // Opens the queue by the printer's name but reports the problem under `cupsDestination`. The
  // handle is closed at once because only whether it opens matters. An empty result means usable.
  const plat::Handle handle = plat::OpenPrinter(printer.name.c_str());
  if (handle != plat::kNoHandle) {
    plat::ClosePrinter(handle);
    return {};
  }
  switch (plat::LastError()) {
    case plat::Error::NotFound:
      return "the CUPS scheduler has no queue '" + printer.cupsDestination + "'";
    case plat::Error::Io:
      return "the CUPS scheduler does not answer";
    default:
      // LastError is read again here. The message relies on nothing having run since OpenPrinter
      // failed.
      return std::string("the CUPS queue cannot be opened: ") + plat::ErrorText(plat::LastError());
  }
}

}  // namespace

std::vector<PrinterState> CheckPrinters(const std::vector<plat::ConfiguredPrinter>& printers,
                                        const std::string& defaultPrinter) {
  std::vector<PrinterState> states;
  for (const plat::ConfiguredPrinter& printer : printers) {
    // Each state starts with an empty problem, which means usable. A printer with a CUPS
    // destination is checked only against the scheduler, and any other printer only through its
    // port folder.
    PrinterState state{printer, SameName(printer.name, defaultPrinter), {}};
    if (!printer.cupsDestination.empty()) {
      state.problem = CupsProblem(printer);
    } else if (const auto problem = frontend::CheckPortFolder(printer.name, printer.port)) {
      state.problem = *problem;
    }
    states.push_back(std::move(state));
  }
  return states;
}

std::string PrinterTable(const std::vector<PrinterState>& printers, const std::string& file) {
  // An empty list gives one line naming the printer file and no header.
  if (printers.empty()) return "no printers in " + file + "\n";
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"PRINTER", "KIND", "PORT OR QUEUE", "DRIVER", "STATE"});
  std::string problems;
  for (const PrinterState& state : printers) {
    const plat::ConfiguredPrinter& printer = state.printer;
    const bool cups = !printer.cupsDestination.empty();
    // The default printer is marked by " *" after its name, and the third column holds the CUPS
    // queue or the port, whichever the printer's kind uses.
    rows.push_back({Shown(printer.name) + (state.isDefault ? " *" : ""),
                    cups ? "CUPS queue" : "port", Shown(cups ? printer.cupsDestination : printer.port),
                    Shown(printer.driver), state.problem.empty() ? "usable" : "not usable"});
    // Reasons are collected in a second pass of text and appended under the aligned table. The
    // STATE column then only says "usable" or "not usable", so a long reason does not widen every
    // row.
    if (!state.problem.empty()) problems += Shown(printer.name) + ": " + Shown(state.problem) + "\n";
  }
  return AlignedTable(rows) + problems;
}

}  // namespace kvt::tools
