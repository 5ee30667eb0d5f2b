// What kvtsubmit checks before it submits anything, so that a wrong command line fails at once
// with one line that says what is wrong and what to do, instead of a job that prints nothing or
// fails inside the server. Each check answers that line, or nullopt when all is well.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "frontend/client.h"

namespace kvt::frontend {

struct PieceRules {
  bool settingsAnyway = false;  // take a first or replacement settings piece of any content
};

// Every piece can be read (named when it cannot); the first one is a settings piece and every
// settings piece is one as --make-settings writes it (signature and size) unless
// settingsAnyway; a page piece leaves room for its header (more than 372 bytes), or holds
// some data at all when it is a raw page.
std::optional<std::string> CheckPieces(const std::vector<PieceFile>& pieces,
                                       const PieceRules& rules);

// The file is a settings piece as --make-settings writes it (signature and size).
bool IsSettingsPieceFile(const std::string& path);

// The driver INI file can be read, is no folder, and names a message program and a despooler;
// every module file it names exists.
std::optional<std::string> CheckDriverIni(const std::string& iniPath);

// The output file's folder exists and this user may make files in it; the output is no folder.
std::optional<std::string> CheckOutputFile(const std::string& path);

// The printer file configures the printer; its Port goes to *port.
std::optional<std::string> CheckPrinter(const std::string& name, std::string* port);

// A port that is a path (a file, or a folder when it ends in '/') lies in a folder that exists,
// so that a job to printer `name` is not refused only when it starts.
std::optional<std::string> CheckPortFolder(const std::string& name, const std::string& port);

}  // namespace kvt::frontend
