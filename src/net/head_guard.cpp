/*
 * Counts connections against a fixed number of places and shuts down the sockets of those too slow
 * with a request head. An entry goes from Opened through HeadWhole and Answered, repeated for each
 * request, to Closed, while the watcher thread ends entries past their deadline. One mutex guards
 * the list, the count and the flags.
 */
#include "net/head_guard.h"

#include "platform/socket.h"

namespace vkt::net {

// The watcher is declared last, so the other members are ready when its thread starts.
HeadGuard::HeadGuard(size_t places, Clock::duration headTime)
    : places_(places), headTime_(headTime), watcher_([this] { Watch(); }) {}

HeadGuard::~HeadGuard() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  watcher_.join();
}

bool HeadGuard::MakeRoom() {
  std::lock_guard lock(mu_);
  if (holding_ < places_) return true;
  for (Entry& entry : open_) {
    if (entry.ended || entry.headWhole) continue;
    End(entry);
    return true;
  }
  return false;
}

HeadGuard::Entry* HeadGuard::Opened(platform::NativeSocket socket) {
  std::lock_guard lock(mu_);
  open_.push_back(Entry{socket, Clock::now() + headTime_});
  ++holding_;
  changed_.notify_all();
  return &open_.back();
}

void HeadGuard::HeadWhole(Entry* entry) {
  std::lock_guard lock(mu_);
  // No notify is needed: the watcher may still wake at the old deadline, but skips this entry.
  entry->headWhole = true;
}

void HeadGuard::Answered(Entry* entry) {
  std::lock_guard lock(mu_);
  entry->headWhole = false;
  entry->deadline = Clock::now() + headTime_;
  changed_.notify_all();
}

void HeadGuard::Closed(Entry* entry) {
  std::lock_guard lock(mu_);
  // An ended entry gave its place back in End; subtracting again would free it twice.
  if (!entry->ended) --holding_;
  open_.remove_if([entry](const Entry& e) { return &e == entry; });
}

void HeadGuard::End(Entry& entry) {
  entry.ended = true;
  --holding_;
  platform::ShutdownSocket(entry.socket);
}

void HeadGuard::Watch() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (Entry& entry : open_) {
      if (entry.ended || entry.headWhole) continue;
      if (entry.deadline <= now) {
        End(entry);
      } else if (entry.deadline < next) {
        next = entry.deadline;
      }
    }
    if (next == Clock::time_point::max()) {
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, next);
    }
  }
}

}  // namespace vkt::net
