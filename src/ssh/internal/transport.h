#pragma once
// The transport layer (RFC 4253) over the packet framing: the version exchange, key exchange and
// re-keying, and the transport's own messages. One thread reads packets (ReadPacket); any thread
// may write (WritePacket), serialised by a lock. While a key exchange runs, writers of bulk data
// wait until the new keys are in force.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "config.h"
#include "host_key_callback.h"
#include "internal/cipher.h"
#include "internal/kex.h"
#include "internal/messages.h"
#include "internal/packet_framing.h"
#include "stream.h"
#include "wire.h"

namespace vkt::ssh {

struct TransportConfig {
  std::string address;              // as dialled, for the host-key callback
  HostKeyCallback hostKeyCallback;  // required
  AlgorithmConfig algorithms;       // taken as AlgorithmConfig::WithDefaults gives it
  std::string clientVersion;        // empty: our default identification
  uint64_t rekeyBytes = 0;          // 0: the amount RFC 4344 gives for the cipher's block size
};

class Transport {
 public:
  Transport(std::unique_ptr<Stream> stream, TransportConfig config);
  ~Transport();

  // Version exchange and the first key exchange, on the calling thread.
  Status Handshake();
  // The next packet for the layers above; transport messages (ignore, debug, ext-info, a new key
  // exchange) are handled here. The view stays valid until the next call. One reader at a time.
  Result<ByteView> ReadPacket();
  // Whether the next ReadPacket would go on without waiting for the stream, or after waiting up
  // to `within` (see PacketFraming::InputPending). Reader thread only.
  bool InputPending(std::chrono::milliseconds within);
  // The sequence number of the packet read last (the one ReadPacket returned, or the one handed
  // to the early-message handler). Reader thread only.
  uint32_t LastSequenceIn() const { return framing_.lastSeqIn(); }
  // Sends one packet; safe from any thread. While a key exchange runs the packet is held back
  // and sent after it, within a bound; with `wait` (bulk data, which has no bound of its own)
  // the caller waits for the exchange to end instead, unless it is the reading thread.
  Status WritePacket(ByteView payload, bool wait = false) { return WritePacket(payload, {}, wait); }
  // The same for the payload `head` then `body`, which go into the packet without a copy between.
  Status WritePacket(ByteView head, ByteView body, bool wait) {
    const PayloadParts parts{head, body};
    return WritePackets({&parts, 1}, wait);
  }
  // The same for several packets, which go out in one write of the stream.
  Status WritePackets(std::span<const PayloadParts> packets, bool wait);
  // Ends the stream; a blocked ReadPacket or WritePacket returns an error.
  void Close();
  // Where messages of the connection protocol go that the server sends during a re-key, after
  // its KEXINIT and before its NEWKEYS: RFC 4253 section 7 forbids that, but servers do it (those
  // built with AsyncSSH send channel data there), and a session cut at its first re-key costs the
  // user more than the leniency. They are handed over on the reading thread, in order, as
  // ReadPacket would have returned them; an error ends the key exchange. Without a handler they
  // end it too. Set before the reading starts.
  void SetEarlyMessageHandler(std::function<Status(ByteView)> handler) {
    earlyHandler_ = std::move(handler);
  }

  // Called on the reading thread when the server's KEXINIT begins a key exchange, before the
  // exchange waits for the server: the layer above hands on what it holds, whose readers would
  // otherwise wait for as long as the server takes over the exchange (a stalled server: for
  // ever). Set before the reading starts.
  void SetBeforeKeyExchange(std::function<void()> hook) { beforeKex_ = std::move(hook); }
  ByteView SessionId() const { return sessionId_; }
  // The server's server-sig-algs extension (RFC 8308), empty when it sent none.
  std::vector<std::string> ServerSigAlgs() const;
  // Negotiated names of the latest key exchange, for tests and diagnostics.
  Negotiated LastNegotiated() const;
  int KeyExchanges() const { return kexCount_.load(); }
  // Whether ReadPacket failed in a re-key (its error is the re-key's).
  bool RekeyFailed() const { return rekeyFailed_.load(); }

 private:
  Status ExchangeVersions();
  // `wait` is passed to the stream: see Stream::Write.
  Status SendLocked(std::span<const PayloadParts> packets, bool wait);
  Status SendLocked(ByteView payload) {
    const PayloadParts parts{payload, {}};
    return SendLocked({&parts, 1}, false);
  }
  Status SendKexInitLocked();
  Status RunKex(Bytes serverKexInit);
  // Steps of RunKex: the algorithms, our public value out and the server's reply in, the host
  // key's checks, and NEWKEYS both ways.
  Result<Negotiated> Negotiate(const KexInit& theirs) const;
  Result<Bytes> ExchangePublicValues(const KexMethod& m, bool initial);
  Status VerifyHostKey(ByteView blob, ByteView signature, ByteView H, const std::string& hostAlg,
                       bool initial);
  Status SwitchKeys(std::unique_ptr<PacketCipher> out, std::unique_ptr<PacketCipher> in,
                    bool initial);
  Status HandleExtInfo(ByteView payload);
  Result<ByteView> ReadKexPacket(bool firstKex);
  std::function<Status(ByteView)> earlyHandler_;
  std::function<void()> beforeKex_;
  void MaybeRekeyLocked();
  uint64_t RekeyLimit(const PacketCipher& c) const;

  TransportConfig config_;
  std::string clientVersion_, serverVersion_;
  Bytes sessionId_;
  Bytes hostKey_;  // the first key exchange's; every later one must present the same

  // Its reading side belongs to the reading thread, its writing side is under writeMu_.
  PacketFraming framing_;
  uint64_t rekeyLimitIn_ = 0;  // reading thread
  bool strict_ = false;

  // Writing side: under writeMu_.
  mutable std::mutex writeMu_;
  uint64_t rekeyLimit_ = 0;
  bool kexActive_ = false;
  // Set by the reading side, under writeMu_ since writers decide on re-keys by it; the reading
  // side, its only writer, may read it without the lock.
  bool firstKexDone_ = false;
  Bytes ourKexInit_;
  std::deque<Bytes> heldBack_;
  size_t heldBackBytes_ = 0;
  std::condition_variable kexDone_;
  // Ok while packets may go out; once a write failed or the transport was closed, why not.
  Status writeStatus_;
  std::atomic<std::thread::id> reader_;  // the thread that reads, and so runs key exchanges

  mutable std::mutex infoMu_;
  std::vector<std::string> serverSigAlgs_;
  Negotiated negotiated_;
  std::atomic<int> kexCount_{0};
  std::atomic<bool> rekeyFailed_{false};
};

}  // namespace vkt::ssh
