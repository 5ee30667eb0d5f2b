// The console queries, answered by the C library's terminal test.
#include "platform/console.h"

#include <unistd.h>

namespace plat {

bool ErrorOutputIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace plat
