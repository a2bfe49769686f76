#include "cmd/execute.h"

#include "cmd/parser.h"
#include "cmd/run.h"
#include "common/process_end.h"
#include "platform/desktop_start.h"

namespace vkt::cmd {

void Execute(int argc, char** argv) {
  platform::ExitIfStartedFromDesktop();
  auto root = NewVktCommand(VktRunFunctions());
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (ExecuteCommand(*root, args) != 0) Exit();
}

}  // namespace vkt::cmd
