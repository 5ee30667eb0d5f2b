// Job bundles as files (common/job_bundle.h holds the format): written from a job's piece
// files, and unpacked into piece files again on the machine that prints them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "frontend/client.h"
#include "platform/handle.h"

namespace kvt::frontend {

// Writes the pieces, in order, as the bundle `path`: a settings piece from its byte 16, a page
// piece from byte 372 (a raw page whole). A file appears under `path` only once it is whole.
// The pieces have passed CheckPieces (settings first, each settings piece as --make-settings
// writes it); besides, every piece must be a regular file and no abort piece is taken. False
// with a one-line `error`, and nothing left at `path`.
bool WriteBundle(const std::vector<PieceFile>& pieces, const std::string& path,
                 std::string* error);

// Unpacks the bundle read from `source` (named `sourceName` in errors) into new piece files in
// `folder`: a settings entry becomes a settings piece (the signature, then its data), tagged
// by its type; a page entry a page piece (372 bytes of room for its header, then its data).
// `keepGoing` (may be empty) is asked between parts and stops the unpacking when it answers
// false. False with a one-line `error`, and no piece left in `folder`, for a damaged bundle,
// a failed read or write, or a stop.
bool UnpackBundle(plat::Handle source, const std::string& sourceName, const std::string& folder,
                  std::vector<PieceFile>* pieces, std::string* error,
                  const std::function<bool()>& keepGoing = {});

// UnpackBundle of the file at `path`.
bool UnpackBundleFile(const std::string& path, const std::string& folder,
                      std::vector<PieceFile>* pieces, std::string* error);

}  // namespace kvt::frontend
