#pragma once
// The run functions of the vkt commands: argument checks, then the subsystem's entry point.

#include "cmd/tree.h"
#include "common/reporter.h"

namespace vkt::cmd {

RunFunctions VktRunFunctions();

// "Velkari Client Version  1.1.0" and "Built on  <build date>".
void PrintBuildInfo(common::Reporter& reporter);

}  // namespace vkt::cmd
