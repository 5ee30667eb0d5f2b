// The private server's sheet count (see sheet_count.h).
#include "cups/sheet_count.h"

#include <span>

#include "common/job_status.h"
#include "platform/mapping.h"

namespace kvt::cups {

SheetCount::~SheetCount() {
  if (view_ != nullptr) plat::UnmapViewOfFile(view_);
  if (mapping_ != plat::kNoHandle) plat::CloseHandle(mapping_);
}

bool SheetCount::Open() {
  if (mapping_ == plat::kNoHandle) {
    mapping_ = plat::OpenFileMapping(plat::kMapRead, JOB_STATUS_TABLE_NAME);
  }
  if (mapping_ == plat::kNoHandle) return false;
  view_ = plat::MapViewOfFile(mapping_, plat::kMapRead, 0, JOB_STATUS_TABLE_SIZE);
  // The reader checks the table's header (magic, version, slots, entry size) before it is used.
  if (view_ == nullptr ||
      !ReadJobStatusTable({static_cast<const unsigned char*>(view_), JOB_STATUS_TABLE_SIZE})) {
    if (view_ != nullptr) plat::UnmapViewOfFile(view_);
    view_ = nullptr;
    return false;
  }
  return true;
}

std::uint32_t SheetCount::Sheets() {
  if (view_ == nullptr && !Open()) return 0;
  const auto* table = static_cast<const JobStatusTable*>(view_);
  std::uint32_t sheets = 0;
  for (const JobStatusEntry& entry : table->entries) sheets += LoadWord(entry.progress.sheetsPrinted);
  return sheets;
}

}  // namespace kvt::cups
