#pragma once
// What keeps the login server open to the browser however other local clients behave: a
// connection must send each request's whole head within a deadline of its start or of the
// previous answer, however slowly it trickles in; and when every place is taken, a new
// connection takes the place of the oldest one that has not sent a whole head. A connection is
// closed by ending its socket, which the library's thread for it then sees and closes in turn.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

#include "platform/socket.h"

namespace vkt::net {

class HeadGuard {
 public:
  using Clock = std::chrono::steady_clock;

  // One per open connection, kept from Opened to Closed.
  struct Entry {
    platform::NativeSocket socket;
    Clock::time_point deadline;
    bool headWhole = false;  // no deadline while its request is answered
    bool ended = false;      // its socket has been ended; it holds no place any more
  };

  HeadGuard(size_t places, Clock::duration headTime);
  ~HeadGuard();
  HeadGuard(const HeadGuard&) = delete;
  HeadGuard& operator=(const HeadGuard&) = delete;

  // Whether a new connection may come in: a place is free, or one was freed for it by ending the
  // oldest connection without a whole head.
  bool MakeRoom();
  Entry* Opened(platform::NativeSocket socket);
  void HeadWhole(Entry* entry);
  // The request is answered (or given up): the next head's deadline runs from now.
  void Answered(Entry* entry);
  // Called before the socket is closed, so that no socket is ended after its number is reused.
  void Closed(Entry* entry);

 private:
  void Watch();
  void End(Entry& entry);

  const size_t places_;
  const Clock::duration headTime_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::list<Entry> open_;  // oldest first
  size_t holding_ = 0;     // entries not ended
  bool stop_ = false;
  std::thread watcher_;
};

}  // namespace vkt::net
