// `--output -`: the job's printer data goes to the program's own standard output. The server
// runs detached, so the bytes come through a FIFO in the job's spool folder, which the server
// writes as a device and this side copies on.
#pragma once

#include <string>

#include "platform/standard_output_copy.h"

namespace kvt::frontend {

class StandardOutputTarget {
 public:
  StandardOutputTarget() = default;
  ~StandardOutputTarget();
  StandardOutputTarget(const StandardOutputTarget&) = delete;
  StandardOutputTarget& operator=(const StandardOutputTarget&) = delete;

  // Makes the FIFO in `spoolFolder` (which must exist) and starts the copy; the FIFO's path is
  // the job's output. False with a one-line `reason`.
  bool Start(const std::string& spoolFolder, std::string* fifoPath, std::string* reason);

  // Ends the copy once the server has let go of the FIFO (bounded by the output stall limit)
  // and removes the FIFO. False when standard output did not take every byte.
  bool Finish();

 private:
  plat::StandardOutputCopy* copy_ = nullptr;
};

}  // namespace kvt::frontend
