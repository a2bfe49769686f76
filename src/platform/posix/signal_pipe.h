#pragma once
// Signals taken on a thread: a handler may do little more than write a byte, so it writes one to
// a pipe, and a thread of the pipe's own hands each byte on.

#include <csignal>
#include <functional>
#include <thread>

namespace vkt::platform {

class SignalPipe {
 public:
  SignalPipe() = default;
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;
  // Ends the thread (after the bytes written before) and closes the pipe.
  ~SignalPipe();

  // Makes the pipe and starts the thread, which calls `onByte` for every byte but 0; false when
  // no pipe can be had.
  bool Start(std::function<void(unsigned char)> onByte);
  // For the handler: where it writes its byte (never 0).
  int WriteEnd() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
  std::thread thread_;
};

// Makes `handler` the handler of `sig`, calls it interrupts restarting; what was there before
// goes to `previous`.
void CatchSignal(int sig, void (*handler)(int), struct sigaction* previous);

}  // namespace vkt::platform
