/*
 * Carries bytes from a signal handler to a thread that blocks in read, until the destructor sends
 * the 0 byte that ends it.
 */
#include "platform/posix/signal_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vkt::platform {

bool SignalPipe::Start(std::function<void(unsigned char)> onByte) {
  if (pipe2(fds_, O_CLOEXEC) != 0) return false;
  thread_ = std::thread([fd = fds_[0], onByte = std::move(onByte)] {
    for (;;) {
      unsigned char byte = 0;
      const ssize_t n = read(fd, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == 0) return;  // 0: the pipe is being closed
      onByte(byte);
    }
  });
  return true;
}

void CatchSignal(int sig, void (*handler)(int), struct sigaction* previous) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(sig, &action, previous);
}

SignalPipe::~SignalPipe() {
  // Without a successful Start there is no thread or pipe to end.
  if (fds_[1] < 0) return;
  const unsigned char end = 0;
  (void)!write(fds_[1], &end, 1);
  // Joined before closing, so that the thread cannot read from a number already given out again.
  // The destructor must therefore not run inside `onByte`, on the thread itself.
  if (thread_.joinable()) thread_.join();
  close(fds_[0]);
  close(fds_[1]);
}

}  // namespace vkt::platform
