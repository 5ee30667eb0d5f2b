// The driver INI file that kvtsubmit uses when none is given: the sample driver that comes with
// the program. In a build folder it lies beside the program; in an installed system it lies in
// the shared data folder, found from the program's own folder, so that an installed tree works
// wherever it was put (a staging folder, another prefix).
#pragma once

#include <string>
#include <vector>

namespace kvt::frontend {

// The places looked at, in order: "driver.ini" in the program's folder, then the installed
// sample driver's INI file.
std::vector<std::string> DefaultDriverIniCandidates();

// The first candidate that exists, or empty when none does.
std::string DefaultDriverIni();

}  // namespace kvt::frontend
