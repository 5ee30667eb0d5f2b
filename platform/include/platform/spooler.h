// The print spooler: open a printer, start a RAW document, write, end, close; printer, job and
// driver information.
//
// Printers are configured in a printer file (see posix/spooler.cpp for its format and place).
// Each printer is served by one of two backends, as its section says: the local spooler, the
// embedded default, delivers each document whole to the printer's port (a file, a folder that
// receives one file per document, or a device) when it ends; a printer that names a CUPS
// destination prints through the CUPS scheduler, one job per document. A document that fails
// is never delivered half: a write that fails spoils the document, and ending it then delivers
// nothing (the local spooler) or cancels the job (CUPS), and fails.
//
// One printer handle is used by one thread at a time; several handles may be used at once, from
// any threads. A printer handle is closed with ClosePrinter or plat::CloseHandle; either
// discards a document that was started and not ended.
//
// Information comes as records of fixed 260-byte texts, cut to 259 characters, rather than as
// a size query followed by a second call: that is all the system keeps of them. Only the
// driver's path and folder, which can be longer, say the size they need.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/handle.h"

namespace plat {

struct DocumentInfo {
  const char* documentName = nullptr;  // may be null (no name)
  // Null or empty: the printer's port. Otherwise the document goes here instead: a file path
  // (replaced when the document ends), a folder, a device, or a port name such as "LPT1:",
  // which stands for the printer's own port. "FILE:" is no output file.
  const char* outputFile = nullptr;
  const char* dataType = nullptr;  // "RAW", regardless of case; null is taken as "RAW"
  // Both backends print every mode alike; the local spooler keeps it in the job information.
  std::uint32_t mode = 0;
};

// Opens a printer by name (names match regardless of case). kNoHandle on failure: NotFound for
// a name that is not configured or a CUPS destination that the scheduler does not know,
// InvalidArgument for a null or empty name, Io when the scheduler cannot be reached,
// AccessDenied when the printer file, or the driver folder it names for the printer, could be
// changed by someone other than root or this user (trust.h; PrinterConfigurationProblem says
// which and what to do).
Handle OpenPrinter(const char* printerName);

// The printer file this process reads: KVT_PRINTERS when set and non-empty, else printers.ini
// in the system folder.
std::string PrinterFilePath();
// Why the configuration of `printerName` is not trusted (the printer file, or the driver folder
// its section names), as one line that says what to do; "" when it is, or when it is missing.
std::string PrinterConfigurationProblem(const char* printerName);
// Starts a document; returns its job id (never 0, unique among the user's documents or, for
// CUPS, on its scheduler), or 0 on failure: NotSupported for a data type other than RAW or a
// port that cannot receive documents (a CUPS printer takes no output file but a port name, such as
// "LPT1:", which stands for the printer itself), InvalidArgument while a document is open or
// when a "FILE:" port is given no output file, a file error when the destination cannot be
// prepared, AccessDenied when the scheduler refuses the job (not accepting jobs, not allowed).
std::uint32_t StartDocPrinter(Handle printer, const DocumentInfo& document);
// Appends bytes to the open document; *written gets the count accepted, which may be less than
// `count` (the caller offers the rest again). A failure spoils the document.
bool WritePrinter(Handle printer, const void* bytes, std::uint32_t count, std::uint32_t* written);
// Ends the document and delivers it whole to its destination (for CUPS: the scheduler has
// taken the whole document as a job); false, with nothing delivered and a CUPS job cancelled,
// when a write had failed or the delivery failed. The handle can start another document after.
bool EndDocPrinter(Handle printer);
// Closes a printer handle (false with InvalidHandle for any other kind of handle).
bool ClosePrinter(Handle printer);

// Texts are cut to 259 characters and always terminated.
struct PrinterInfo {
  char printerName[260];  // as the printer was opened
  char portName[260];     // the configured port; for CUPS the device URI, without any password
  char driverName[260];   // the configured driver; for CUPS without one, the make and model
  char comment[260];      // the configured comment; for CUPS the printer's description
};
bool GetPrinterInfo(Handle printer, PrinterInfo* info);

struct JobInfo {
  std::uint32_t jobId;
  char printerName[260];   // as the printer was opened
  char userName[260];      // the submitting user
  char machineName[260];   // the submitting machine
  char documentName[260];  // CUPS names a job started without a name "Untitled"
  char driverName[260];    // as in PrinterInfo
  std::uint32_t priority;  // 1 (lowest) to 99; the local spooler gives 1
  SystemTime submitted;    // UTC, when the job was created (CUPS: to the second)
  std::uint32_t totalPages;  // 0 where the spooler does not count pages (local, CUPS raw jobs)
  std::uint32_t documentMode;  // local spooler: the mode the document was started in; CUPS: 0
};
// The local spooler answers for the document open on this handle, or the one it last ended or
// discarded; CUPS for any job of the destination (texts that the scheduler keeps private from
// this user stay empty). NotFound for any other job id.
bool GetJobInfo(Handle printer, std::uint32_t jobId, JobInfo* info);

// The printer driver's file path, as configured (whole: the caller cuts it as it needs), and its
// folder, ending in a separator. Each gives the other when only one is configured (a folder
// alone stands for its own driver path). NotFound when neither is configured; BufferTooSmall,
// with nothing written, when the text does not fit in `outSize` bytes with its terminator.
// `needed`, when not null, gets the size the text needs, terminator included; `out` may be null
// when `outSize` is 0, to ask for the size alone.
bool GetPrinterDriverPath(Handle printer, char* out, std::uint32_t outSize,
                          std::uint32_t* needed = nullptr);
bool GetPrinterDriverFolder(Handle printer, char* out, std::uint32_t outSize,
                            std::uint32_t* needed = nullptr);

// Whether the printer file configures `printerName` (a port or a CUPS destination), without
// opening the printer; its Port (empty for a CUPS printer) goes to *port. False with NotFound,
// or AccessDenied as OpenPrinter.
bool FindPrinter(const char* printerName, std::string* port);

// A printer as the printer file configures it.
struct ConfiguredPrinter {
  std::string name;             // its section's name
  std::string port;             // Port
  std::string cupsDestination;  // CupsDestination: printed through this CUPS queue, not the port
  std::string driver;           // Driver
};
// The printers the printer file configures (sections with a port or a CUPS destination), in
// its order, and the printer its `Default=NAME` line names (a line before the first section;
// empty when there is none). False with LastError() when the file cannot be read (NotFound
// when there is none).
bool ListPrinters(std::vector<ConfiguredPrinter>* printers, std::string* defaultPrinter);

}  // namespace plat
