// The despooler's per-job record and its flag word. One DespoolJob lives from the start of a
// document to the close of the job; callers hold it as an opaque handle.
//
// The record holds what the spool-file routines need so far (the flag word, the spool folder
// and the INI path); later work extends it with the rest of the job's state.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/paths.h"

namespace kvt {

// Bits of DespoolJob::flags. A bit not listed here is never set.
struct JobFlag {
  enum : std::uint32_t {
    Stopped = 0x1,              // the replay worker gave up; later input is accepted and dropped
    KeepFiles = 0x2,            // no piece or temporary file of the job is deleted
    Capture = 0x4,              // pieces go to the capture file instead of being despooled
    PageOpen = 0x8,             // a page piece is open between start and end of page
    Collate = 0x10,             // the despooler makes `copies` collated copies itself
    ReverseOrder = 0x20,        // sheets are emitted last sheet first
    FormOutput = 0x2000,        // the job prints into a form file
    InputClosed = 0x4000,       // form output after its first page: later input is ignored
    LinkEnabled = 0x8000,       // pages carry the linked-file flag
    LinkFirstPageOnly = 0x10000,  // only the job's first page carries it
    Arranged = 0x20000,         // the pages of every completed sheet are reordered
    FirstPageSeen = 0x100000,   // the job-level linked-file values have been taken
    DoubleSheet = 0x400000,     // pages per sheet doubled; page count twice the sheets
    SettingsPending = 0x800000,  // changed settings not yet used by a page
  };
};

struct DespoolJob {
  // Read by the replay worker and the caller's thread; every change is one atomic
  // read-modify-write (SetFlags, ClearFlags) so that neither thread loses the other's bit.
  std::atomic<std::uint32_t> flags{0};
  char spoolFolder[plat::kMaxPath] = {};  // without trailing separator; empty until settled
  char iniPath[plat::kMaxPath] = {};      // the driver's INI file; empty until the first settings

  bool HasFlag(std::uint32_t flag) const { return (flags.load() & flag) != 0; }
  void SetFlags(std::uint32_t bits) { flags.fetch_or(bits); }
  void ClearFlags(std::uint32_t bits) { flags.fetch_and(~bits); }
};

}  // namespace kvt
