#pragma once
// The binary packet protocol (RFC 4253 section 6) over a byte stream: the version lines, then
// packets framed, padded, sealed and opened with each direction's cipher, numbered and counted
// for re-keying. No lock of its own: one thread reads, and the owner serialises the writers.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "internal/cipher.h"
#include "stream.h"
#include "wire.h"

namespace vkt::ssh {

// The largest packet we accept (RFC 4253 asks for at least 35000 bytes; OpenSSH sends up to
// 256 KiB).
constexpr size_t kMaxPacketSize = 256 * 1024;

// One packet's payload: `head` then `body`, which go into the packet without a copy between.
struct PayloadParts {
  ByteView head, body;
};

class PacketFraming {
 public:
  explicit PacketFraming(std::unique_ptr<Stream> stream);
  ~PacketFraming() { Close(); }

  // The version exchange (RFC 4253 section 4.2): our identification line out (a write), and the
  // server's in, skipping the lines it may send before (a read); returned without its line end.
  Status WriteVersion(const std::string& ours);
  Result<std::string> ReadVersion();

  // --- Reading side ---
  // The next packet's payload (at least its message number), opened with the current cipher;
  // valid until the next call. The stream's end is the error EndOfStream().
  Result<ByteView> ReadPacket();
  // Whether the next ReadPacket would go on without waiting: a whole packet is buffered, or the
  // stream has more at once or within `within`. False when that cannot be told cheaply.
  bool InputPending(std::chrono::milliseconds within);
  // From the next packet on; `restart` sets the sequence number back to 0 (strict key exchange).
  void SetCipherIn(std::unique_ptr<PacketCipher> cipher, bool restart);
  // The sequence number of the packet that ReadPacket returned last.
  uint32_t lastSeqIn() const { return lastSeqIn_; }
  // Bytes and packets read since the cipher was set.
  uint64_t bytesIn() const { return bytesIn_; }
  uint64_t packetsIn() const { return packetsIn_; }

  // --- Writing side ---
  // Pads and seals each packet in turn, assembled in the outgoing buffer and sealed there, and
  // sends them in one write. `wait` is passed to the stream: see Stream::Write. After an error
  // the cipher state is spoilt and nothing more may go out.
  Status WritePackets(std::span<const PayloadParts> packets, bool wait);
  Status WritePacket(ByteView head, ByteView body, bool wait) {
    const PayloadParts parts{head, body};
    return WritePackets({&parts, 1}, wait);
  }
  Status WritePacket(ByteView payload, bool wait) { return WritePacket(payload, {}, wait); }
  void SetCipherOut(std::unique_ptr<PacketCipher> cipher, bool restart);
  uint64_t bytesOut() const { return bytesOut_; }
  uint64_t packetsOut() const { return packetsOut_; }

  // Ends the stream; a blocked read or write returns an error. Safe from any thread.
  void Close() { stream_->Close(); }

 private:
  Status FillTo(size_t need);
  // Pads and seals one packet at `p`, which has room for SealedSize.
  Status Seal(uint8_t* p, PayloadParts payload);
  size_t SealedSize(size_t payload) const;

  std::unique_ptr<Stream> stream_;

  Bytes in_;
  size_t inStart_ = 0, inEnd_ = 0;
  std::unique_ptr<PacketCipher> cipherIn_;
  uint32_t seqIn_ = 0;
  uint32_t lastSeqIn_ = 0;
  uint64_t bytesIn_ = 0, packetsIn_ = 0;

  Bytes out_;
  // Random bytes for padding, drawn in blocks: a draw per packet costs more than sealing a small
  // packet.
  Bytes padding_;
  size_t paddingUsed_ = 0;
  std::unique_ptr<PacketCipher> cipherOut_;
  uint32_t seqOut_ = 0;
  uint64_t bytesOut_ = 0, packetsOut_ = 0;
};

}  // namespace vkt::ssh
