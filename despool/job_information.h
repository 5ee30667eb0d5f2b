// What the spooler knows about a job's printer, the job itself and the printer driver, read
// once at the start of a document and kept in the job: the details handed to the job-language
// module, the submission time and the driver's registry key that the daily erase uses, and the
// driver's folder.
#pragma once

#include <memory>

#include "despool/job.h"
#include "platform/handle.h"

namespace kvt {

// The registry key of a driver is this, followed by the driver's name.
inline constexpr const char* kDriverKeyBase = "SOFTWARE\\ORVEL\\PRINTER\\";

// Fills the job's submittedTime, registryKeyPath, driverDirectory and the job details' texts,
// priority, local submission time and page total from the spooler, asking for the printer
// behind the job's output handle and for its job id, while holding the system's spool mutex.
// Texts longer than their fields are cut to the field's width minus one. Every failure leaves
// the fields it concerns empty: without a spool mutex nothing is filled, and a job printed to a
// file (the handle is no printer) gets nothing either; nor does a job that waited the stall limit
// for the mutex without getting it. Never throws.
void ReadJobInfo(DespoolJob& job);

// Names a job that no spooler job describes (file output, where ReadJobInfo found nothing):
// the job details get `documentName` (cut as above) and the user this process runs as, as a
// spooler job would carry them. A job the spooler named keeps its names. Never throws.
void NameJobWithoutSpooler(DespoolJob& job, const char* documentName) noexcept;

// The folder of the printer driver's file: its path cut after the last separator (`\` or `/`)
// that is not its first character; a path without such a separator comes back whole. Null when
// the spooler names no driver file for the printer or memory is short.
std::unique_ptr<char[]> GetDriverDirectory(plat::Handle printer);

}  // namespace kvt
