// The banner and job-information hand-off: at the start of a job that asks for it, the
// driver's status monitor names a banner program, the despooler writes the job's description
// into a parameter file in the spool folder (the temp folder at that point) and starts the
// program with that file's path. Its outcome never affects the job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "despool/job.h"

namespace kvt {

// The show mode handed to RunProgram: show the window in its current size and position.
inline constexpr std::uint32_t kShowWindow = 5;
// The short formatter's limit: a parameter text is cut to this many bytes, its NUL included.
inline constexpr std::size_t kParameterTextLimit = 1024;
// The parameter file's name prefix.
inline constexpr const char* kParameterFilePrefix = "KVA";

// The model name of a driver name: its second word, words being separated by single spaces
// (after the first space up to the next space or the end), at most 259 characters. Empty
// without a space; a name that starts with a space gives its first word.
std::string_view ModelName(std::string_view driverName);

// Formats the parameter text of the job into `text` (`size` bytes): nine lines, keys /P, /D,
// /O, /M, /BE (bare), /BH, /BU, /BD, /BI, each value in double quotes as it stands, the job id
// unsigned, each line ended by a line feed. Cut, like the short formatter, to 1023 characters
// (and to `size`), always terminated. Returns the text's length without its NUL.
std::size_t FormatJobInfoParameters(const DespoolJob& job, char* text, std::size_t size);

// Runs the hand-off. 1 when the program was started, when its start failed (its parameter
// file is then deleted), when there is no status monitor or program to ask, or when the
// program's path or the parameter file's path cannot be passed as one command-line item (a
// double quote or a control character: treated as a failed start). 0 when the parameter file
// could not be created or written (the creation raises notice 504 where it says so).
std::uint32_t StartJobInfoProgram(DespoolJob& job);

// Asks the status monitor in the job's driver folder for the banner program. True with the
// program's full path (the driver folder followed by the name the monitor gives) in
// `programPath` (260 bytes); false when the library, its entry or its answer is missing or
// refused (a size needed of 0 or smaller than the level-1 record, a result other than exactly
// 1, a null name, a name that does not fit). On false `programPath` is not to be used.
bool FindJobInfoProgram(const DespoolJob& job, char* programPath);

// Starts the command line as a new process without waiting; true when it was created. The
// show mode has no meaning on this platform and is ignored.
bool RunProgram(const char* commandLine, std::uint32_t showMode);

}  // namespace kvt
