#pragma once
// The connection protocol over an authenticated transport (RFC 4254 sections 4 and 5): one reader
// thread takes every incoming packet and hands it to the channel it names; global requests and
// channel opens from the server are refused. Writes go out from any thread.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "internal/channel_state.h"
#include "internal/transport.h"
#include "wire.h"

namespace vkt::ssh {

class Connection {
 public:
  Connection(std::unique_ptr<Stream> stream, TransportConfig config)
      : transport_(std::move(stream), std::move(config)), guests_(std::make_shared<Guests>(this)) {
    transport_.SetEarlyMessageHandler([this](ByteView p) { return DispatchEarly(p); });
    transport_.SetBeforeKeyExchange([this] { WakeReaders(); });
  }
  ~Connection() { Shutdown(); }

  // Use of the connection by a thread that its owners do not wait for (the session's standard
  // input copier, which may block in a read past the end): such a thread holds the guests, not
  // the connection, so the connection is never destroyed on it, racing the end of the process.
  class Guests {
   public:
    explicit Guests(Connection* conn) : conn_(conn) {}
    // Runs `use` on the connection unless it has begun to shut down; false then.
    template <class Use>
    bool With(Use&& use) {
      {
        std::lock_guard lock(mu_);
        if (!conn_) return false;
        ++inside_;
      }
      use(*conn_);
      std::lock_guard lock(mu_);
      if (--inside_ == 0) left_.notify_all();
      return true;
    }
    // No guest gets in from here on; waits for those inside to leave.
    void Close() {
      std::unique_lock lock(mu_);
      conn_ = nullptr;
      left_.wait(lock, [this] { return inside_ == 0; });
    }

   private:
    std::mutex mu_;
    std::condition_variable left_;
    Connection* conn_;
    int inside_ = 0;
  };
  std::shared_ptr<Guests> guests() { return guests_; }

  Transport& transport() { return transport_; }

  // After the handshake and user authentication: Run on a thread of the connection's own.
  void StartReader() {
    reader_ = std::thread([this] { Run(); });
  }
  // Reads and dispatches every packet until the connection ends, on the calling thread; then
  // every channel learns why (LostReason). Runs over any stream in any state of the transport:
  // a transport without a key exchange reads and writes packets in the clear.
  void Run();
  void Shutdown();

  // Opens a channel of `type` (type-specific fields in `extra`) and waits for the answer.
  Result<std::shared_ptr<ChannelState>> OpenChannel(const std::string& type, ByteView extra);
  // The first half of OpenChannel: the channel, with its open sent; its WaitOpen is the second.
  Result<std::shared_ptr<ChannelState>> BeginOpen(const std::string& type, ByteView extra);
  // Why the connection ended; empty while it runs.
  Error LostReason();
  // Blocks until the connection has ended; why.
  Error WaitLost();
  Status SendRequest(ChannelState& ch, const std::string& name, bool wantReply, ByteView extra);
  // `wait`: as Transport::WritePacket's, for what the channel carries.
  Status WriteData(ChannelState& ch, ByteView data, bool wait = true);
  // Blocks for data on stream `s` and copies what fits into `buf` (0 bytes at end of stream).
  Result<size_t> ReadData(ChannelState& ch, int s, std::span<uint8_t> buf);
  // See ChannelState::Peek; Consume and Discard give the window back to the server.
  ByteView PeekData(ChannelState& ch, int s) { return ch.Peek(s); }
  void Consume(ChannelState& ch, int s, size_t n) { SendAdjust(ch, ch.Consume(s, n)); }
  void Discard(ChannelState& ch, int s) { SendAdjust(ch, ch.Discard(s)); }
  void SendEof(ChannelState& ch);
  void CloseChannel(ChannelState& ch);

 private:
  Status Dispatch(ByteView p);
  // A message that came during a re-key: dispatched, and its readers woken at once, since the
  // packet that would wake them may be long in coming.
  Status DispatchEarly(ByteView p);
  void WakeReaders();
  Status DispatchToChannel(uint8_t type, Reader& r);
  Status OnOpenFailure(ChannelState& ch, Reader& r);
  Status OnData(const std::shared_ptr<ChannelState>& ch, uint8_t type, Reader& r);
  Status OnClose(ChannelState& ch);
  Status OnRequest(ChannelState& ch, Reader& r);
  std::shared_ptr<ChannelState> Find(uint32_t id);
  void Forget(uint32_t id);
  void SendAdjust(ChannelState& ch, uint32_t adjust);
  Status SendToChannel(uint8_t type, ChannelState& ch);
  Status Send(const Writer& w) { return transport_.WritePacket(w.bytes()); }

  Transport transport_;
  std::shared_ptr<Guests> guests_;
  std::thread reader_;
  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<ChannelState>> channels_;
  uint32_t nextId_ = 0;
  bool lost_ = false;
  std::condition_variable ended_;
  Error lostReason_;
  // Channels with new data whose readers are yet to be woken: they are woken before this thread
  // would wait for the stream (in a bulk transfer, after a moment's wait for more), or once one
  // holds plenty, rather than per packet, which saves thread switches on a bulk transfer.
  std::vector<std::shared_ptr<ChannelState>> toWake_;
  bool wakeNow_ = false;
  bool bulk_ = false;  // a channel in toWake_ holds a bulk transfer's worth
};

}  // namespace vkt::ssh
