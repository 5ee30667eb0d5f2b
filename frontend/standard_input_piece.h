// A piece named "-" on kvtsubmit's command line: standard input, read whole into a file of the
// spool folder before the job is checked, since a job's pieces are files the server reads.
#pragma once

#include <optional>
#include <string>

namespace kvt::frontend {

// The piece name that stands for standard input.
inline constexpr const char* kStandardInputPiece = "-";

// Copies standard input to the end into a new file in `folder` (swept with kvtsubmit's other
// pieces should kvtsubmit be killed), whose path goes to *path. On failure, the one line that
// says why, and no file is left.
std::optional<std::string> CopyStandardInput(const std::string& folder, std::string* path);

}  // namespace kvt::frontend
