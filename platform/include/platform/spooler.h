// The print spooler: open a printer, start a RAW document, write, end, close; printer, job and
// driver information.
//
// The embedded default is a local spooler: printers are configured in a small file (see
// posix/local_spooler.cpp for its format and place), and each document is delivered whole to
// its printer's port (a file, a folder that receives one file per document, or a device) when
// it ends. A document that fails is never delivered half: a write that fails spoils the
// document, and ending it then delivers nothing and fails.
//
// One printer handle is used by one thread at a time; several handles may be used at once, from
// any threads. A printer handle is closed with ClosePrinter or plat::CloseHandle; either
// discards a document that was started and not ended.
#pragma once

#include <cstdint>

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
  std::uint32_t mode = 0;          // accepted; the local spooler delivers every mode alike
};

// Opens a printer by name (names match regardless of case). kNoHandle on failure: NotFound for
// a name that is not configured, InvalidArgument for a null or empty name.
Handle OpenPrinter(const char* printerName);
// Starts a document; returns its job id (never 0, unique on this machine), or 0 on failure:
// NotSupported for a data type other than RAW or a port that cannot receive documents,
// InvalidArgument while a document is open or when a "FILE:" port is given no output file,
// a file error when the destination cannot be prepared.
std::uint32_t StartDocPrinter(Handle printer, const DocumentInfo& document);
// Appends bytes to the open document; *written gets the count accepted, which may be less than
// `count` (the caller offers the rest again). A failure spoils the document.
bool WritePrinter(Handle printer, const void* bytes, std::uint32_t count, std::uint32_t* written);
// Ends the document and delivers it whole to its destination; false, with nothing delivered,
// when a write had failed or the delivery failed. The handle can start another document after.
bool EndDocPrinter(Handle printer);
// Closes a printer handle (false with InvalidHandle for any other kind of handle).
bool ClosePrinter(Handle printer);

// Texts are cut to 259 characters and always terminated.
struct PrinterInfo {
  char printerName[260];
  char portName[260];
  char driverName[260];
  char comment[260];
};
bool GetPrinterInfo(Handle printer, PrinterInfo* info);

struct JobInfo {
  std::uint32_t jobId;
  char printerName[260];
  char userName[260];     // the user this process runs as
  char machineName[260];  // this machine's host name
  char documentName[260];
  char driverName[260];
  std::uint32_t priority;  // always 1
  SystemTime submitted;    // UTC, when the document was started
  std::uint32_t totalPages;  // always 0: the local spooler does not count pages
};
// Information on the document open on this handle, or on the one it last ended or discarded;
// NotFound for any other job id.
bool GetJobInfo(Handle printer, std::uint32_t jobId, JobInfo* info);

// The folder of the printer's driver, as configured, ending in a separator (the driver path
// without its file name), for the despooler. NotFound when none is configured; BufferTooSmall,
// with nothing written, when it does not fit in `outSize` bytes with its terminator.
bool GetPrinterDriverFolder(Handle printer, char* out, std::uint32_t outSize);

}  // namespace plat
