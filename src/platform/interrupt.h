#pragma once
// Being told that the user wants out: the interrupt key (Ctrl-C) and the requests to end that
// SIGINT, SIGTERM and SIGHUP carry (on Windows, the console's control events).
// posix/interrupt.cpp and windows/interrupt.cpp.

#include <functional>
#include <memory>
#include <string>

namespace vkt::platform {

// While a watch exists, those signals no longer end the process by themselves: `onInterrupt` is
// called instead, with the signal's name ("SIGINT"), on a thread of the watch's own, once per
// signal. The destructor puts the previous handling back. A handler installed after the watch
// (raw mode's) may pass the signals on to it, before and after the watch is gone. One watch at
// a time.
class InterruptWatch {
 public:
  explicit InterruptWatch(std::function<void(const std::string& signal)> onInterrupt);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  struct State;  // the platform's

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vkt::platform
