// The print spooler: open a printer, start a RAW document, write, end, close; printer, job and
// driver information.
//
// The embedded default is a local spooler: printers are configured in a small file (see
// posix/local_spooler.cpp for its format and place), and each document is delivered whole to
// its printer's port (a file, a folder that receives one file per document, or a device) when
// it ends. A document that fails is never delivered half.
#pragma once

#include <cstdint>

#include "platform/clock.h"
#include "platform/handle.h"

namespace plat {

struct DocumentInfo {
  const char* documentName;  // may be null
  const char* outputFile;    // null: the printer's port; otherwise this file receives the document
  const char* dataType;      // "RAW" (null is taken as "RAW")
};

// Opens a printer by name; kNoHandle (NotFound) for an unknown name.
Handle OpenPrinter(const char* printerName);
// Starts a document; returns its job id (never 0), or 0 on failure.
std::uint32_t StartDocPrinter(Handle printer, const DocumentInfo& document);
// Appends bytes to the open document; *written gets the count accepted.
bool WritePrinter(Handle printer, const void* bytes, std::uint32_t count, std::uint32_t* written);
// Ends the document and delivers it whole to its port; false when delivery failed.
bool EndDocPrinter(Handle printer);
bool ClosePrinter(Handle printer);

struct PrinterInfo {
  char printerName[260];
  char portName[260];
  char driverName[260];
  char comment[260];
};
bool GetPrinterInfo(Handle printer, PrinterInfo* info);

struct JobInfo {
  std::uint32_t jobId;
  char userName[260];
  char machineName[260];
  char documentName[260];
  std::uint32_t priority;
  SystemTime submitted;  // UTC
  std::uint32_t totalPages;
};
bool GetJobInfo(Handle printer, std::uint32_t jobId, JobInfo* info);

// The folder of the printer's driver (its driver path), for the despooler.
bool GetPrinterDriverFolder(Handle printer, char* out, std::uint32_t outSize);

}  // namespace plat
