// Plain words for an output's failure (see output_failure.h).
#include "common/output_failure.h"

namespace kvt {

// Maps each listed platform error to a pair of texts. Any error not listed, including values added
// later, gets the generic pair in the default case, so every error has words.
OutputFailureText DescribeOutputFailure(plat::Error error) {
  switch (error) {
    case plat::Error::DiskFull:
      return {"the output's file system is full", "free space there or print to another output"};
    case plat::Error::TimedOut:
      // The text names the environment variable, so a user whose device is slow can raise the
      // limit instead of only retrying.
      return {"the output stalled: nothing was taken within the stall limit",
              "check that the device or the reader takes data (KVT_STALL_LIMIT_SECONDS sets the "
              "limit)"};
    case plat::Error::AccessDenied:
      return {"the output refused the write (access denied)",
              "check the output's permissions or print to another output"};
    case plat::Error::PathNotFound:
      return {"the output's folder does not exist", "make the folder first"};
    case plat::Error::UntrustedLink:
      return {"the output is a link that another user made in a folder others may write to",
              "remove the link, or print to a file in a folder that only you may write to"};
    case plat::Error::Io:
      return {"the output reported an input/output error (a reader gone, or a device failing)",
              "check the device or the reader, then print again"};
    default:
      return {"the output could not be written", "check the output, then print again"};
  }
}

}  // namespace kvt
