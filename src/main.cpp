#include <cstdio>

#include "cmd/execute.h"
#include "platform/core_dumps.h"
#include "platform/file.h"
#include "platform/std_streams.h"

int main(int argc, char** argv) {
  // Before anything is opened: a log file must not become the console.
  vkt::platform::ReopenClosedStdDescriptors();
  // Before any key, token or passphrase is in memory.
  vkt::platform::TurnOffCoreDumps();
  const vkt::platform::StandardStreams streams;
  // Every run ends here, with the status its command's end chose (agent::Finish), after the
  // clean-ups of everything it opened.
  const int status = vkt::cmd::Execute(argc, argv);
  std::fflush(stdout);
  return status;
}
