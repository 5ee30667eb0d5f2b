// What the spooler's public calls (spooler.cpp) need of a backend: the printer's configuration
// and one object per printer handle. The local spooler (local_spooler.cpp) and the CUPS backend
// (cups_spooler.cpp) each derive their printer from SpoolerPrinter. Internal to platform/posix.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "handle_table.h"
#include "platform/spooler.h"

namespace plat::detail {

// One section of the printer file (see spooler.cpp for its format and place).
struct PrinterConfig {
  std::string name;             // as the caller gave it to OpenPrinter
  std::string port;             // local spooler: where documents go
  std::string cupsDestination;  // not empty: the printer is this CUPS destination
  std::string driver;
  std::string driverPath;       // the driver's file
  std::string driverFolder;
  std::string comment;
};

// A printer handle's object. The public calls check their arguments, the handle's kind and the
// data type, and turn an allocation failure into NoMemory; a backend does the rest, setting the
// thread's last error on failure. Callers use a handle from one thread at a time; backends
// still lock, so that misuse stays safe.
class SpoolerPrinter : public KernelObject {
 public:
  explicit SpoolerPrinter(PrinterConfig printerConfig) : config(std::move(printerConfig)) {}

  virtual std::uint32_t StartDoc(const DocumentInfo& document) = 0;
  // `bytes` is valid for `count` bytes and `written` is not null; *written starts at 0.
  virtual bool Write(const void* bytes, std::uint32_t count, std::uint32_t* written) = 0;
  virtual bool EndDoc() = 0;
  // Drops a document that was started and not ended; at ClosePrinter (the destructor does the
  // same for CloseHandle).
  virtual void Discard() = 0;
  // The printer name is filled in already; the backend fills the rest.
  virtual bool Describe(PrinterInfo* info) = 0;
  virtual bool DescribeJob(std::uint32_t jobId, JobInfo* info) = 0;

  const PrinterConfig config;
};

// Null, with the last error set, when the printer cannot be opened.
std::shared_ptr<SpoolerPrinter> OpenLocalPrinter(PrinterConfig config);
std::shared_ptr<SpoolerPrinter> OpenCupsPrinter(PrinterConfig config);

bool EqualsIgnoringCase(std::string_view a, std::string_view b);
// "LPT1:", "FILE:": a name and a colon; "D:" is a drive, not a port.
bool IsPortName(std::string_view text);
// Cut to 259 characters and terminated.
void CopyText(char (&field)[260], std::string_view text);

}  // namespace plat::detail
