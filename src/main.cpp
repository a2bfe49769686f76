#include <cstdio>
#include <iostream>

#include "cmd/execute.h"
#include "common/process_end.h"
#include "common/quote.h"
#include "platform/file.h"
#include "platform/std_streams.h"

int main(int argc, char** argv) {
  // Before anything is opened: a log file must not become the console.
  vkt::platform::ReopenClosedStdDescriptors();
  const vkt::platform::StandardStreams streams;
  try {
    vkt::cmd::Execute(argc, argv);
  } catch (const vkt::ProcessEnd& end) {
    std::fflush(stdout);
    // An abort's text may carry a server's disconnect message.
    if (end.code == vkt::ExitCode::Abort) {
      std::cerr << vkt::common::TerminalSafe(end.text, false) << '\n';
    }
    return static_cast<int>(end.code);
  }
  std::fflush(stdout);
  return 0;
}
