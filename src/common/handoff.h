#pragma once
// Hands one value at a time from a sender to a receiver, as a Go channel without buffer does: a
// send completes only when a receiver has taken the value, so the sender knows that the hand-over
// happened, and what it wrote before sending is visible to the receiver after its receive.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace vkt::common {

template <class T>
class Handoff {
 public:
  // Blocks until a receiver has taken `value`. False when the hand-off was closed first.
  bool Send(T value) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return closed_ || !slot_; });
    if (closed_) return false;
    slot_ = std::move(value);
    const uint64_t ticket = ++sent_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return closed_ || taken_ >= ticket; });
    if (taken_ >= ticket) return true;
    slot_.reset();
    return false;
  }

  // Blocks until a value is sent. Nothing when the hand-off was closed first.
  std::optional<T> Receive() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return closed_ || slot_; });
    if (closed_) return std::nullopt;
    std::optional<T> value = std::move(slot_);
    slot_.reset();
    ++taken_;
    changed_.notify_all();
    return value;
  }

  // Wakes every sender and receiver still waiting; later calls fail at once.
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> slot_;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace vkt::common
