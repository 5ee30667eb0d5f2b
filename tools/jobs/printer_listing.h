// How kvtq --printers shows the printers of the printer file: kind, port or CUPS queue,
// driver, and whether a job could go to each now.
#pragma once

#include <string>
#include <vector>

#include "platform/spooler.h"

namespace kvt::tools {

struct PrinterState {
  plat::ConfiguredPrinter printer;
  bool isDefault = false;  // the printer file's Default= line names it
  std::string problem;     // why a job cannot go to it now; empty when it can
};

// Whether a job could go to each printer now: a port's folder exists (a folder port: the
// folder itself); a CUPS queue is known to a scheduler that answers.
std::vector<PrinterState> CheckPrinters(const std::vector<plat::ConfiguredPrinter>& printers,
                                        const std::string& defaultPrinter);

// A header line and one line per printer (the default marked with '*'), columns aligned;
// "no printers in FILE\n" when there are none.
std::string PrinterTable(const std::vector<PrinterState>& printers, const std::string& file);

}  // namespace kvt::tools
