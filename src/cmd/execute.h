#pragma once

namespace vkt::cmd {

// Runs the command-line parser over the process arguments and the command they name.
void Execute(int argc, char** argv);

}  // namespace vkt::cmd
