// Placeholder: filled in by the work that owns this file.
#include "despool/end_of_document.h"

namespace kvt {
void EndDoc(DespoolJob&) {}
bool AppendCollatedCopies(DespoolJob&) { return false; }
}  // namespace kvt
