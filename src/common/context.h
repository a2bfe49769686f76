#pragma once
// What a command's work is handed by the front end: where it tells the user things and where its
// files are. Made once per run, before any other thread starts, and only read afterwards.

#include "common/paths.h"
#include "common/reporter.h"

namespace vkt::common {

struct Context {
  Reporter& reporter;
  StatePaths paths;
};

}  // namespace vkt::common
