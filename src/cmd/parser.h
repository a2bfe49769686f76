#pragma once
// The argument walk over a command tree, the help command, and the parser's messages.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/command.h"

namespace vkt::cmd {

// Adds the `help` command to a root that has subcommands.
void AddHelpCommand(Command& root);

// Walks `args` (the process arguments without the program name) over the tree below `root`,
// parses the options of the command they name and runs it: help output for --help, the
// command's run function otherwise. Parser messages go to standard error as "Error: ..." lines.
// Returns the exit status: the run function's, 0 after help, or 1 after a parser error. Before the
// command runs, the value of a secret option is wiped from the parser's copies of the arguments and
// handed to `forgetSecret` so that the caller can wipe its own.
int ExecuteCommand(Command& root, const std::vector<std::string>& args,
                   const std::function<void(std::string_view secret)>& forgetSecret = {});

// Overwrites with zero bytes the end of the argument `arg` (of `size` bytes) when it is
// `secret`, as in "--token=<secret>", "-t<secret>" or the value on its own.
void WipeSecretIn(char* arg, size_t size, std::string_view secret);

// Names of the available subcommands of `cmd` within an edit distance of 2 of `typed`, or
// starting with it, both without regard to case.
std::vector<std::string> Suggestions(const Command& cmd, std::string_view typed);

}  // namespace vkt::cmd
