// Placeholder: filled in by the work that owns this file.
#include "despool/page_index.h"

namespace kvt {
bool StartPage(DespoolJob&, const char*) { return false; }
bool WritePageData(DespoolJob&, const void*, std::uint32_t, std::uint32_t*) { return false; }
bool EndPage(DespoolJob&) { return false; }
bool AppendIndex(DespoolJob&, const void*, std::size_t, IndexTarget) { return false; }
bool SheetComplete(const DespoolJob&) { return false; }
bool EndSheet(DespoolJob&) { return false; }
bool FillSheet(DespoolJob&) { return false; }
bool ReorderSheetPages(DespoolJob&) { return false; }
bool PreScanIndex(DespoolJob&) { return false; }
}  // namespace kvt
