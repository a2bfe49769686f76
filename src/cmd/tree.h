#pragma once
// The vkt command tree: root, init, login and ssh with their texts and options.

#include <memory>

#include "cmd/command.h"

namespace vkt::cmd {

struct RunFunctions {
  RunFn root, init, login, ssh;
};

// The tree with the given run functions; Execute passes the real ones (cmd/run.h).
std::unique_ptr<Command> NewVktCommand(const RunFunctions& run);

}  // namespace vkt::cmd
