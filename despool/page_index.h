// Page capture and the page index: stamping each page piece's header, recording the page,
// closing, filling and arranging sheets, and the pre-scan that starts printing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "despool/job.h"

namespace kvt {

enum class IndexTarget { Current, First, Reverse };

bool StartPage(DespoolJob& job, const char* path);
// DrvSplWritePrinter while a page is open: appends to the page piece.
bool WritePageData(DespoolJob& job, const void* data, std::uint32_t count, std::uint32_t* taken);
bool EndPage(DespoolJob& job);

bool AppendIndex(DespoolJob& job, const void* bytes, std::size_t length, IndexTarget target);
// Whether pagesInSegment + blankPagesAdded is a whole number of sheets.
bool SheetComplete(const DespoolJob& job);
// End the open sheet (arranging it first) / fill it with blank pages and end it. False with
// notice 504 raised when the index cannot be arranged or appended to.
bool EndSheet(DespoolJob& job);
bool FillSheet(DespoolJob& job);
bool ReorderSheetPages(DespoolJob& job);
bool PreScanIndex(DespoolJob& job);

}  // namespace kvt
