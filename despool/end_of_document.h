// The end of a document: the last sheet filled, reversed sheets appended, the collated-copies
// record and the end record written, and the wait for the worker.
#pragma once

#include "despool/job.h"

namespace kvt {

// Copies beyond this are not made: a larger request counts as this many.
inline constexpr std::uint32_t kMaxCopies = 999;

void EndDoc(DespoolJob& job);
bool AppendCollatedCopies(DespoolJob& job);

}  // namespace kvt
