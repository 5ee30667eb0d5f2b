// Replaying a captured job: its pieces rebuilt from the capture file and the capture index
// beside it (common/capture_index.h), so that a technician can submit a customer's job again,
// on another machine too.
#pragma once

#include <string>
#include <vector>

#include "frontend/client.h"

namespace kvt::frontend {

// Rebuilds the pieces of the capture `capturePath` (its index is `capturePath` + ".index") as
// new files in `folder`, in capture order: a settings entry of type 17 as the job's settings
// and of type 18 as replacement settings (the 16 signature bytes, then the captured bytes after
// the type entry), a page entry as a page piece (372 bytes of room for its header, then the
// data). The pair must match: the index's lengths add up to the capture file's size, and each
// settings entry begins with its type entry. Refused, with nothing left in `folder`: a damaged
// or mismatched pair, a settings type other than 17 and 18, and raw writes, which a job
// submitted through the replay server cannot carry. False with a one-line `error` then.
bool RebuildCapturedPieces(const std::string& capturePath, const std::string& folder,
                           std::vector<PieceFile>* pieces, std::string* error);

// Deletes the files RebuildCapturedPieces made.
void DeleteRebuiltPieces(const std::vector<PieceFile>& pieces);

}  // namespace kvt::frontend
