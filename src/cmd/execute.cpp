#include "cmd/execute.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "cmd/parser.h"
#include "cmd/run.h"
#include "common/process_end.h"
#include "platform/desktop_start.h"

namespace vkt::cmd {

void Execute(int argc, char** argv) {
  if (platform::StartedFromDesktop()) {
    std::fputs("This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n",
               stderr);
    // Long enough to read before the window goes.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    Exit();
  }
  auto root = NewVktCommand(VktRunFunctions());
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (ExecuteCommand(*root, args) != 0) Exit();
}

}  // namespace vkt::cmd
