#pragma once
// The vkt command tree: root, init, login, ssh, status, logout and config with their texts and
// options.

#include <memory>

#include "cmd/command.h"

namespace vkt::cmd {

struct RunFunctions {
  RunFn root, init, login, ssh, status, logout, config;
};

// The tree with the given run functions; Execute passes the real ones (cmd/run.h).
std::unique_ptr<Command> NewVktCommand(const RunFunctions& run);

}  // namespace vkt::cmd
