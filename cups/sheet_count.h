// The sheets the CUPS filter's private replay server has printed, from its job status table
// (kvt/job_status_table.h), for the PAGE: lines through which CUPS accounts a job.
#pragma once

#include <cstdint>

#include "platform/handle.h"

namespace kvt::cups {

class SheetCount {
 public:
  SheetCount() = default;
  ~SheetCount();
  SheetCount(const SheetCount&) = delete;
  SheetCount& operator=(const SheetCount&) = delete;

  // The sheets handed to the job-control module so far, copies included; 0 while the running
  // server has no table. The server makes its table as it starts, just after it begins to take
  // jobs: the table is looked for until it is found. The private server runs one job, whose
  // slot keeps its counters until another job would take it: the count holds after the job was
  // let go too.
  std::uint32_t Sheets();

 private:
  bool Open();

  plat::Handle mapping_ = plat::kNoHandle;
  const void* view_ = nullptr;
};

}  // namespace kvt::cups
