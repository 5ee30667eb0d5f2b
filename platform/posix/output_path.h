// Where an output's name lies, found without following another user's link in a folder that
// others may write to: for the output targets (output_target.cpp) and the local spooler's ports.
// Internal to platform/posix.
#pragma once

#include <string>

#include "unique_fd.h"

namespace plat::detail {

struct OutputPlace {
  UniqueFd folder;         // the folder that holds the name (opened O_PATH)
  std::string folderPath;  // that folder's path, without links ("" for the root)
  std::string leaf;        // the name in it; empty when the path names a folder ("/", "a/..")

  // folderPath joined with leaf: the output's path without links.
  std::string Path() const;
};

// Resolves `hostPath` as the kernel would, link by link, except that a symbolic link in a
// folder that is sticky or that its group or others may write to is followed only when it
// belongs to this user or to root (the protected-symlinks rule, applied here whatever the
// kernel's setting). A link at the last component is followed too, so that the file it names
// is the output; the last component need not exist. False with LastError() set: UntrustedLink
// for a link that may not be followed, PathNotFound for a folder on the way that is missing or
// no folder (or too many links).
bool ResolveOutputPlace(const std::string& hostPath, OutputPlace* place);

}  // namespace plat::detail
