#include "common/process_end.h"

namespace vkt {

void Exit() { throw ProcessEnd{ExitCode::Exit, {}}; }

void Abort(std::string text) { throw ProcessEnd{ExitCode::Abort, std::move(text)}; }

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
