#include "platform/interrupt.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/posix/signal_pipe.h"

namespace vkt::platform {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The write end of the watch's pipe: a signal handler may do little more than write a byte.
volatile sig_atomic_t gWakeFd = -1;
// What the watch took over. A handler installed on top of the watch's (raw mode's) passes
// signals down to it, also after the watch is gone; they then go where they went before.
struct sigaction gPrevious[std::size(kSignals)];

size_t IndexOf(int sig) {
  size_t i = 0;
  while (kSignals[i] != sig) ++i;
  return i;
}

void OnSignal(int sig) {
  int saved = errno;
  if (gWakeFd >= 0) {
    auto byte = static_cast<unsigned char>(sig);
    (void)!write(gWakeFd, &byte, 1);
  } else {
    sigaction(sig, &gPrevious[IndexOf(sig)], nullptr);
    raise(sig);
  }
  errno = saved;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "SIGHUP";
  }
}

}  // namespace

struct InterruptWatch::State {
  SignalPipe pipe;
};

InterruptWatch::InterruptWatch(std::function<void(const std::string&)> onInterrupt)
    : state_(std::make_unique<State>()) {
  // Without a pipe there is no watch, and the signals keep their usual effect.
  if (!state_->pipe.Start([onInterrupt = std::move(onInterrupt)](unsigned char sig) {
        onInterrupt(SignalName(sig));
      })) {
    state_.reset();
    return;
  }
  gWakeFd = state_->pipe.WriteEnd();
  for (size_t i = 0; i < std::size(kSignals); ++i)
    CatchSignal(kSignals[i], OnSignal, &gPrevious[i]);
}

InterruptWatch::~InterruptWatch() {
  if (!state_) return;
  gWakeFd = -1;
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    // Where another handler went in on top, it stays, and OnSignal passes on what reaches it.
    struct sigaction current {};
    sigaction(kSignals[i], nullptr, &current);
    if (current.sa_handler == OnSignal) sigaction(kSignals[i], &gPrevious[i], nullptr);
  }
}

}  // namespace vkt::platform
