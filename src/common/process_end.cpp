#include "common/process_end.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace vkt {

void Exit() { throw ProcessEnd{ExitCode::Exit, {}}; }

void Abort(std::string text) { throw ProcessEnd{ExitCode::Abort, std::move(text)}; }

void EndRunNow(const ProcessEnd& end) {
  // Log lines are written with one unbuffered write each, so only the console needs flushing.
  std::fflush(stdout);
  if (end.code == ExitCode::Abort) std::cerr << end.text << std::endl;
  std::_Exit(static_cast<int>(end.code));
}

void HandOver::Keep(ProcessEnd end) {
  std::lock_guard lock(mu_);
  if (!end_) end_ = std::move(end);
}

void HandOver::EndRunIfKept() {
  std::optional<ProcessEnd> end;
  {
    std::lock_guard lock(mu_);
    end.swap(end_);
  }
  if (end) throw std::move(*end);
}

}  // namespace vkt
