#pragma once

namespace vkt::cmd {

// Runs the command-line parser over the process arguments and the command they name; returns
// the process's exit status.
int Execute(int argc, char** argv);

}  // namespace vkt::cmd
