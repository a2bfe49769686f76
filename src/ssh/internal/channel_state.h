#pragma once
// One channel's state (RFC 4254 section 5): its ids, both flow-control windows, the data received
// and not yet read, EOF and CLOSE in each direction, replies to our requests. No I/O of its own:
// where a message is to go out, a method says so and the connection sends it. Every method locks
// the channel; the waiting ones block on it until the reader thread (or Lost) changes it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "session.h"
#include "wire.h"

namespace vkt::ssh {

// Our receive window and largest data packet per channel. The window is also what a channel may
// hold in memory per stream (see InRing), so it is kept to what a bulk transfer needs to not wait
// for window adjustments on a fast link: credit goes out every quarter of it.
constexpr uint32_t kChannelWindow = 1024 * 1024;
constexpr uint32_t kChannelMaxPacket = 256 * 1024 - 1024;
// Held data from which on a stream counts as a bulk transfer, which is likely to go on: its reader
// may be left asleep a moment longer while more arrives (a keystroke's echo never is).
constexpr size_t kBulkHeld = 64 * 1024;

// Received data of one stream until it is read. What we have received but not yet credited back
// to the server counts against the window we grant, so the bytes held never exceed the window and
// a ring of that size never overflows: it is allocated once, on the first data, and a reader can
// take bytes straight out of it while the reader thread fills the free part.
class InRing {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The caller keeps size() + data.size() within kChannelWindow.
  void Put(ByteView data);
  // The oldest held bytes that lie in one piece; they stay in place until Drop.
  ByteView Front() const;
  void Drop(size_t n);

 private:
  std::unique_ptr<uint8_t[]> ring_;
  size_t head_ = 0, size_ = 0;
};

class ChannelState {
 public:
  // The received streams: channel data and extended data of type 1.
  enum StreamIndex { kStdout = 0, kStderr = 1 };

  explicit ChannelState(uint32_t localId) : localId_(localId) {}
  uint32_t localId() const { return localId_; }
  // The server's id for the channel; meaningful once open.
  uint32_t remoteId();
  // Confirmed by the server; before that only the answer to our open may come for the channel.
  bool Opened();

  // --- What the server sent (the reader thread) ---
  // Errors are protocol violations that end the connection.
  Status Confirm(uint32_t remoteId, uint32_t window, uint32_t maxPacket);
  Status Reject(const std::string& reason);
  // The server's window may not grow past 2^32 - 1 (RFC 4254 section 5.2).
  Status AddSendWindow(uint32_t n);
  struct Received {
    bool held = false;    // kept for a reader, who is yet to be woken
    bool plenty = false;  // so much held that the reader is to be woken now, more coming or not
    bool bulk = false;    // enough held to be a bulk transfer (kBulkHeld)
    uint32_t adjust = 0;  // window to give back now (data that nobody reads)
  };
  // Data for stream `s`; `known` false for an extended data type we do not take, which is dropped,
  // as is data for a stream being discarded or after the server's EOF. Data past the window we
  // granted is an error.
  Result<Received> Receive(int s, bool known, ByteView data);
  void ReceiveEof();
  // True when our CLOSE is yet to be sent; it then counts as sent.
  bool ReceiveClose();
  void ReceiveReply(bool success);
  void SetExitStatus(uint32_t status);
  void SetExitSignal(std::string signal, bool coreDumped, std::string message);
  // Records exit-status and exit-signal (RFC 4254 section 6.10) from the rest of a
  // CHANNEL_REQUEST in `r`; false for any other request.
  bool TakeSessionRequest(const std::string& name, Reader& r);
  // The connection ended: waiting calls return, an open in progress fails with `reason`.
  void Lost(const std::string& reason);
  void WakeReaders();

  // --- The local side ---
  // Whether a read of stream `s` would return at once (data, its end, or the channel's), or after
  // waiting up to `within`.
  bool Readable(int s, std::chrono::milliseconds within);
  // Blocks until the open is confirmed or rejected; the rejection's reason.
  Status WaitOpen();
  // Blocks while the server's window is 0; then how much of `want` may go in one data packet
  // (taken from the window), or an error once the channel is closed or our EOF sent. Without
  // `block`, 0 when the window is 0.
  Result<uint32_t> ReserveSend(size_t want, bool block = true);
  // A request that wants a reply: its position among the replies, or an error when the channel
  // is closed or interrupted. WaitReply blocks for that reply.
  Result<size_t> BeginRequest();
  Status WaitReply(size_t position, const std::string& name);
  // Blocks for data on stream `s`, then copies what fits into `buf` (0 at end of stream) and
  // says how much window to give back.
  struct Read {
    size_t n = 0;
    uint32_t adjust = 0;
  };
  Read ReadInto(int s, std::span<uint8_t> buf);
  // Blocks for data on stream `s` and shows the oldest of it in place (empty at end of stream);
  // the view stays valid until Consume, which returns the window to give back.
  ByteView Peek(int s);
  uint32_t Consume(int s, size_t n);
  // Drops what stream `s` holds and whatever arrives for it later.
  uint32_t Discard(int s);
  // True when our EOF (our CLOSE) is to be sent now: the channel is open and neither was sent.
  bool StartEof();
  bool StartClose();
  // Makes waiting and later requests fail with `reason`.
  void Interrupt(const std::string& reason);
  // Blocks until the server closed the channel or the connection ended; how the command ended,
  // or nothing when the connection ended first.
  std::optional<ExitInfo> WaitClosed();

 private:
  enum class Phase { kOpening, kOpen, kFailed };
  bool Done() const { return remoteClosed_ || lost_; }
  bool Ended(int s) const { return !in_[s].empty() || eof_ || Done() || closeSent_; }
  uint32_t CreditLocked(size_t n);

  // Every waiter and the whole state of the channel.
  void NotifyAllLocked();

  const uint32_t localId_;
  std::mutex m_;
  // One per kind of waiter, so that data does not wake the threads waiting for the window, for
  // a reply or for the close (and data on one stream not the reader of the other): on a bulk
  // transfer those wake-ups cost more than the copying.
  std::condition_variable readable_[2];  // data, EOF or the end, for stream s
  std::condition_variable sendable_;     // window, or the end
  std::condition_variable changed_;      // the open's answer, replies, interruption, the end
  bool toWake_[2] = {false, false};      // data held since readers were last woken
  Phase phase_ = Phase::kOpening;
  std::string openError_;
  uint32_t remoteId_ = 0;
  InRing in_[2];
  bool discard_[2] = {false, false};
  uint32_t localWindow_ = kChannelWindow;  // what the server may still send
  uint32_t consumed_ = 0;                  // read since the last window adjustment
  uint64_t remoteWindow_ = 0;
  uint32_t remoteMaxPacket_ = 0;
  bool eof_ = false;           // the server sent EOF
  bool remoteClosed_ = false;  // the server sent CLOSE
  bool closeSent_ = false;
  bool eofSent_ = false;
  bool lost_ = false;  // the connection ended
  std::vector<bool> replies_;
  std::string interrupted_;  // why requests waiting for a reply fail at once; empty: they wait
  ExitInfo exit_;
};

}  // namespace vkt::ssh
