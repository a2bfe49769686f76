#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/posix/signal_pipe.h"
#include "platform/terminal.h"

namespace vkt::platform {
namespace {

// The write end of the watch's pipe, for the handler.
volatile sig_atomic_t gResizeFd = -1;

void OnWindowChange(int) {
  const int saved = errno;
  const unsigned char byte = 1;
  if (gResizeFd >= 0) (void)!write(gResizeFd, &byte, 1);
  errno = saved;
}

}  // namespace

struct ResizeWatch::State {
  SignalPipe pipe;
  struct sigaction previous {};
};

ResizeWatch::ResizeWatch(std::function<void(TerminalSize)> onResize)
    : state_(std::make_unique<State>()) {
  // Without a pipe there is no watch: the remote side keeps the size it was given.
  if (!state_->pipe.Start([onResize = std::move(onResize)](unsigned char) {
        if (auto size = GetTerminalSize()) onResize(*size);
      })) {
    state_.reset();
    return;
  }
  gResizeFd = state_->pipe.WriteEnd();
  CatchSignal(SIGWINCH, OnWindowChange, &state_->previous);
}

ResizeWatch::~ResizeWatch() {
  if (!state_) return;
  sigaction(SIGWINCH, &state_->previous, nullptr);
  gResizeFd = -1;
}

}  // namespace vkt::platform
