#include "cmd/execute.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "agent/outcome.h"
#include "cmd/parser.h"
#include "cmd/run.h"
#include "platform/desktop_start.h"

namespace vkt::cmd {

int Execute(int argc, char** argv) {
  if (platform::StartedFromDesktop()) {
    agent::Console().Notice(
        "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.");
    // Long enough to read before the window goes.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return 1;
  }
  auto root = NewVktCommand(VktRunFunctions());
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // The token leaves the process's own command line (what other users see in the process list
  // from now on) and our copy of it before the login starts.
  const auto forget = [&](std::string_view secret) {
    for (int i = 1; i < argc; ++i) WipeSecretIn(argv[i], std::strlen(argv[i]), secret);
    for (std::string& arg : args) WipeSecretIn(arg.data(), arg.size(), secret);
  };
  return ExecuteCommand(*root, args, forget);
}

}  // namespace vkt::cmd
