#include <cstdio>
#include <iostream>

#include "cmd/execute.h"
#include "common/process_end.h"
#include "platform/core_dumps.h"
#include "platform/file.h"
#include "platform/std_streams.h"

int main(int argc, char** argv) {
  // Before anything is opened: a log file must not become the console.
  vkt::platform::ReopenClosedStdDescriptors();
  // Before any key, token or passphrase is in memory.
  vkt::platform::TurnOffCoreDumps();
  const vkt::platform::StandardStreams streams;
  try {
    vkt::cmd::Execute(argc, argv);
  } catch (const vkt::ProcessEnd& end) {
    std::fflush(stdout);
    if (end.code == vkt::ExitCode::Abort) std::cerr << end.text << '\n';
    return static_cast<int>(end.code);
  }
  std::fflush(stdout);
  return 0;
}
