#include "platform/interrupt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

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
  int pipe[2] = {-1, -1};
  std::thread thread;
};

InterruptWatch::InterruptWatch(std::function<void(const std::string&)> onInterrupt)
    : state_(std::make_unique<State>()) {
  // Without a pipe there is no watch, and the signals keep their usual effect.
  if (pipe2(state_->pipe, O_CLOEXEC) != 0) {
    state_.reset();
    return;
  }
  state_->thread = std::thread([fd = state_->pipe[0], onInterrupt = std::move(onInterrupt)] {
    for (;;) {
      unsigned char sig = 0;
      ssize_t n = read(fd, &sig, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || sig == 0) return;  // 0: the watch ends
      onInterrupt(SignalName(sig));
    }
  });
  gWakeFd = state_->pipe[1];
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    sigaction(kSignals[i], &action, &gPrevious[i]);
  }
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
  unsigned char end = 0;
  (void)!write(state_->pipe[1], &end, 1);
  state_->thread.join();
  close(state_->pipe[0]);
  close(state_->pipe[1]);
}

}  // namespace vkt::platform
