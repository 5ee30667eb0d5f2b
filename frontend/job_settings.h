// Settings options on a print job: the job's first settings piece is made from the driver's
// defaults and the options, or, when the job names a settings piece, is a copy of it with the
// fields the options name changed (the options win). Either is written into the spool folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "frontend/client.h"
#include "frontend/settings_piece.h"

namespace kvt::frontend {

// Puts the settings piece made from `options` (as AddSettingsOptions keeps them) first in
// *pieces: a new one from `defaults` (the settings options already applied) when the first
// piece is no settings piece, else an edited copy of it. The file made in `spoolFolder` goes to
// *made, for DeleteRebuiltPieces after the job. On failure, the one line that says why.
std::optional<std::string> PutJobSettings(const std::vector<std::string>& options,
                                          const SettingsBody& defaults,
                                          const std::string& spoolFolder,
                                          std::vector<PieceFile>* pieces, PieceFile* made);

// A warning line when the settings piece at `path` asks the despooler to collate more copies
// than it makes (it makes at most 999); nullopt otherwise, or when the piece cannot be read.
std::optional<std::string> CollatedCopiesWarning(const std::string& path);

}  // namespace kvt::frontend
