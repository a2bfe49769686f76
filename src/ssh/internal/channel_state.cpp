/*
 * Keeps the state of one channel under a single mutex, shared by the thread that takes in the
 * server's messages and the threads that read, write and wait. Received data is charged to the
 * local window and copied into a ring per stream; reading or dropping it goes through
 * CreditLocked, which says when to give window back. Sending draws on the remote window, which
 * Confirm sets and AddSendWindow refills. Methods whose result calls for a message only return
 * that fact, so the caller has to send it. Receive wakes no reader by itself: WakeReaders must
 * follow.
 */
#include "internal/channel_state.h"

#include <algorithm>
#include <cstring>

namespace vkt::ssh {

void InRing::Put(ByteView data) {
  if (!ring_) ring_ = std::make_unique_for_overwrite<uint8_t[]>(kChannelWindow);
  size_t tail = (head_ + size_) % kChannelWindow;
  // The copy splits where the ring ends: 10 bytes at a tail 6 bytes before the end put 6 there and
  // 4 at the start.
  size_t first = std::min(data.size(), kChannelWindow - tail);
  std::memcpy(ring_.get() + tail, data.data(), first);
  std::memcpy(ring_.get(), data.data() + first, data.size() - first);
  size_ += data.size();
}

ByteView InRing::Front() const {
  return ByteView(ring_.get() + head_, std::min<size_t>(size_, kChannelWindow - head_));
}

void InRing::Drop(size_t n) {
  head_ = (head_ + n) % kChannelWindow;
  size_ -= n;
}

uint32_t ChannelState::remoteId() {
  std::lock_guard lock(m_);
  return remoteId_;
}

bool ChannelState::Opened() {
  std::lock_guard lock(m_);
  return phase_ == Phase::kOpen;
}

Status ChannelState::Confirm(uint32_t remoteId, uint32_t window, uint32_t maxPacket) {
  std::lock_guard lock(m_);
  if (phase_ != Phase::kOpening) return MakeError("ssh: malformed channel open confirmation");
  remoteId_ = remoteId;
  remoteWindow_ = window;
  // At least 1, or ReserveSend would grant 0 bytes even with window left; at most our own packet
  // limit, however much the server allows.
  remoteMaxPacket_ = std::clamp<uint32_t>(maxPacket, 1, kChannelMaxPacket);
  phase_ = Phase::kOpen;
  changed_.notify_all();
  return {};
}

Status ChannelState::Reject(const std::string& reason) {
  std::lock_guard lock(m_);
  if (phase_ != Phase::kOpening) return MakeError("ssh: malformed channel open failure");
  phase_ = Phase::kFailed;
  openError_ = reason;
  changed_.notify_all();
  return {};
}

Status ChannelState::AddSendWindow(uint32_t n) {
  std::lock_guard lock(m_);
  // remoteWindow_ has 64 bits, so this sum cannot wrap before it is compared.
  if (remoteWindow_ + n > UINT32_MAX)
    return MakeError("ssh: window adjustment overflows the window");
  remoteWindow_ += n;
  sendable_.notify_all();
  return {};
}

Result<ChannelState::Received> ChannelState::Receive(int s, bool known, ByteView data) {
  std::lock_guard lock(m_);
  if (data.size() > localWindow_) return MakeError("ssh: remote side wrote too much");
  // Dropped data is charged too, since the server has counted it against its window; CreditLocked
  // then gives it back in time.
  localWindow_ -= static_cast<uint32_t>(data.size());
  // Nobody reads data after the server's EOF: a reader may already have seen the end.
  if (!known || discard_[s] || eof_) return Received{.adjust = CreditLocked(data.size())};
  in_[s].Put(data);
  toWake_[s] = true;
  // A quarter of the window: what its reader gives back in one adjustment.
  const size_t held = in_[s].size();
  return Received{.held = true, .plenty = held >= kChannelWindow / 4, .bulk = held >= kBulkHeld};
}

void ChannelState::ReceiveEof() {
  std::lock_guard lock(m_);
  eof_ = true;
  for (auto& cv : readable_) cv.notify_all();
}

bool ChannelState::ReceiveClose() {
  std::lock_guard lock(m_);
  remoteClosed_ = true;
  // A CLOSE also ends the data, so readers drain what is held and then see the end of the stream.
  eof_ = true;
  bool send = !closeSent_;
  closeSent_ = true;
  NotifyAllLocked();
  return send;
}

void ChannelState::ReceiveReply(bool success) {
  std::lock_guard lock(m_);
  // Replies carry no request id and are matched by arrival order. The list is never shortened, so
  // a position from BeginRequest stays valid.
  replies_.push_back(success);
  changed_.notify_all();
}

void ChannelState::SetExitStatus(uint32_t status) {
  std::lock_guard lock(m_);
  exit_.status = status;
}

void ChannelState::SetExitSignal(std::string signal, bool coreDumped, std::string message) {
  std::lock_guard lock(m_);
  exit_.signal = std::move(signal);
  exit_.coreDumped = coreDumped;
  exit_.message = std::move(message);
}

bool ChannelState::TakeSessionRequest(const std::string& name, Reader& r) {
  if (name == "exit-status") {
    // A malformed status is still treated as handled, but leaves the exit information as it was.
    if (auto v = r.U32()) SetExitStatus(*v);
    return true;
  }
  if (name == "exit-signal") {
    auto sig = r.Text();
    auto core = r.Bool();
    auto msg = r.Text();
    SetExitSignal(sig.value_or(""), core.value_or(false), msg.value_or(""));
    return true;
  }
  return false;
}

void ChannelState::Lost(const std::string& reason) {
  std::lock_guard lock(m_);
  lost_ = true;
  if (phase_ == Phase::kOpening) {
    phase_ = Phase::kFailed;
    openError_ = reason;
  }
  NotifyAllLocked();
}

void ChannelState::WakeReaders() {
  std::lock_guard lock(m_);
  for (int s : {kStdout, kStderr}) {
    // One notification covers all the data put in since the last call, however many packets
    // brought it.
    if (toWake_[s]) readable_[s].notify_all();
    toWake_[s] = false;
  }
}

void ChannelState::NotifyAllLocked() {
  for (auto& cv : readable_) cv.notify_all();
  sendable_.notify_all();
  changed_.notify_all();
}

bool ChannelState::Readable(int s, std::chrono::milliseconds within) {
  std::unique_lock lock(m_);
  return readable_[s].wait_for(lock, within, [&] { return Ended(s); });
}

Status ChannelState::WaitOpen() {
  std::unique_lock lock(m_);
  // Lost also moves an opening channel to kFailed, so this wait ends when the connection does.
  changed_.wait(lock, [&] { return phase_ != Phase::kOpening; });
  if (phase_ == Phase::kFailed) return MakeError(openError_);
  return {};
}

Result<uint32_t> ChannelState::ReserveSend(size_t want, bool block) {
  std::unique_lock lock(m_);
  if (block) sendable_.wait(lock, [&] { return remoteWindow_ > 0 || Done() || closeSent_; });
  if (Done() || closeSent_ || eofSent_) return MakeError("ssh: channel closed");
  // With want 100000, a window of 50000 and packets of up to 32768, this grants 32768 and leaves
  // 17232; the caller comes back for the rest.
  auto n = static_cast<uint32_t>(std::min<uint64_t>({want, remoteWindow_, remoteMaxPacket_}));
  remoteWindow_ -= n;
  return n;
}

Result<size_t> ChannelState::BeginRequest() {
  std::lock_guard lock(m_);
  if (!interrupted_.empty()) return MakeError(interrupted_);
  if (Done() || closeSent_) return MakeError("ssh: channel closed");
  // Nothing is reserved here: a second request begun before the first one's reply has arrived
  // would get the same position, so requests must take turns.
  return replies_.size();
}

Status ChannelState::WaitReply(size_t position, const std::string& name) {
  std::unique_lock lock(m_);
  changed_.wait(lock,
                [&] { return replies_.size() > position || Done() || !interrupted_.empty(); });
  if (!interrupted_.empty()) return MakeError(interrupted_);
  // Checked by count, not by Done, so a reply that came just before the close still counts.
  if (replies_.size() <= position) return MakeError("ssh: channel closed");
  if (!replies_[position]) return MakeError("ssh: request " + name + " failed");
  return {};
}

ChannelState::Read ChannelState::ReadInto(int s, std::span<uint8_t> buf) {
  std::unique_lock lock(m_);
  readable_[s].wait(lock, [&] { return Ended(s); });
  // Up to two pieces when the held bytes wrap around the end of the ring.
  Read r;
  // Bytes held when EOF or CLOSE arrived are still delivered; only an empty ring makes n 0 for a
  // non-empty buffer.
  while (r.n < buf.size() && !in_[s].empty()) {
    ByteView front = in_[s].Front();
    size_t k = std::min(buf.size() - r.n, front.size());
    std::memcpy(buf.data() + r.n, front.data(), k);
    in_[s].Drop(k);
    r.n += k;
  }
  r.adjust = CreditLocked(r.n);
  return r;
}

ByteView ChannelState::Peek(int s) {
  std::unique_lock lock(m_);
  readable_[s].wait(lock, [&] { return Ended(s); });
  // The view is used after the lock is released. That works because Put writes only to the free
  // part of the ring, and these bytes become free only when dropped.
  return in_[s].empty() ? ByteView() : in_[s].Front();
}

uint32_t ChannelState::Consume(int s, size_t n) {
  std::lock_guard lock(m_);
  in_[s].Drop(n);
  return CreditLocked(n);
}

uint32_t ChannelState::Discard(int s) {
  std::lock_guard lock(m_);
  // Set under the same lock that empties the ring, so no data can slip in between and stay held.
  discard_[s] = true;
  size_t n = in_[s].size();
  in_[s].Drop(n);
  return CreditLocked(n);
}

bool ChannelState::StartEof() {
  std::lock_guard lock(m_);
  if (eofSent_ || closeSent_ || Done() || phase_ != Phase::kOpen) return false;
  eofSent_ = true;
  return true;
}

bool ChannelState::StartClose() {
  std::lock_guard lock(m_);
  bool send = !closeSent_ && !Done() && phase_ == Phase::kOpen;
  closeSent_ = true;
  // Wakes local readers and senders too, as their wait conditions test closeSent_.
  NotifyAllLocked();
  return send;
}

void ChannelState::Interrupt(const std::string& reason) {
  std::lock_guard lock(m_);
  // The reason must not be empty, since an empty string means not interrupted.
  interrupted_ = reason;
  changed_.notify_all();
}

std::optional<ExitInfo> ChannelState::WaitClosed() {
  std::unique_lock lock(m_);
  changed_.wait(lock, [&] { return Done(); });
  if (!remoteClosed_) return std::nullopt;
  return exit_;
}

// Gives the server more window once a quarter of it has been read: the credit then arrives well
// before the server runs dry, even when the reading thread is slow to be scheduled.
uint32_t ChannelState::CreditLocked(size_t n) {
  // The threshold is 262144 bytes: after 200000 and then 70000, the second call returns 270000 and
  // starts again from 0. Both streams add to the same count. Once the channel is done there is
  // nobody to credit, so the result is 0.
  consumed_ += static_cast<uint32_t>(n);
  if (consumed_ < kChannelWindow / 4 || Done()) return 0;
  uint32_t adjust = consumed_;
  localWindow_ += adjust;
  consumed_ = 0;
  return adjust;
}

}  // namespace vkt::ssh
