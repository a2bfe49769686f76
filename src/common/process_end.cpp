#include "common/process_end.h"

#include <cstdio>
#include <cstdlib>

namespace vkt {

void EndProcessNow(ExitCode code) {
  // Log lines are written with one unbuffered write each, so only the console needs flushing.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(static_cast<int>(code));
}

}  // namespace vkt
