#include "common/process_end.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace vkt {
namespace {
// Static initialisation runs on the main thread, before main.
const std::thread::id kMainThread = std::this_thread::get_id();

bool OnMainThread() { return std::this_thread::get_id() == kMainThread; }
}  // namespace

void EndProcessNow(ExitCode code) {
  // Log lines are written with one unbuffered write each, so only the console needs flushing.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(static_cast<int>(code));
}

void Exit() {
  if (OnMainThread()) throw ProcessEnd{ExitCode::Exit, {}};
  EndProcessNow(ExitCode::Exit);
}

void Abort(std::string text) {
  if (OnMainThread()) throw ProcessEnd{ExitCode::Abort, std::move(text)};
  std::fflush(stdout);
  std::cerr << text << '\n';
  EndProcessNow(ExitCode::Abort);
}

}  // namespace vkt
