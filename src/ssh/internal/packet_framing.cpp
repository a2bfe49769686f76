/*
 * Turns a byte stream into SSH packets and back. Incoming bytes collect in in_ between inStart_
 * and inEnd_; FillTo tops up that window, and ReadVersion and ReadPacket both consume from it, so
 * bytes arriving right behind the identification line are kept for the first packet. Outgoing
 * packets are laid out and sealed in place in out_, then handed to the stream in one write. Each
 * direction starts with the null cipher and has its own sequence number and counters; a new cipher
 * zeroes the counters, but the sequence number only on request.
 */
#include "internal/packet_framing.h"

#include <openssl/rand.h>

#include <cstring>

#include "base/openssl_ptr.h"

namespace vkt::ssh {
namespace {

constexpr size_t kMaxIdentLine = 255;      // RFC 4253 section 4.2, CR LF included
constexpr size_t kMaxPreambleLine = 8192;  // other lines the server may send first
constexpr size_t kMaxPreambleLines = 1024;
// The read buffer: big enough that a bulk transfer reads several packets per call (each batch
// wakes the channel readers once), small beside the channel windows; it grows when a server sends
// a bigger packet.
constexpr size_t kReadChunk = 128 * 1024;
constexpr size_t kPaddingBlock = 4096;  // a few hundred packets' padding

// The padding that takes a payload of `n` bytes to a whole number of blocks (at least 4 bytes).
size_t PaddingFor(const PacketCipher& c, size_t n) {
  size_t bs = c.BlockSize();
  // Counts the padding length byte, plus the 4-byte length field when the cipher aligns it too.
  // With 16-byte blocks and n = 10 that is 15, leaving 1 byte of padding; as this is under 4, a
  // block is added: 17, and 32 bytes in all.
  size_t unpadded = c.LengthExcludedFromAlignment() ? 1 + n : 5 + n;
  size_t pad = bs - unpadded % bs;
  return pad < 4 ? pad + bs : pad;
}

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

}  // namespace

PacketFraming::PacketFraming(std::unique_ptr<Stream> stream)
    : stream_(std::move(stream)),
      in_(kReadChunk),
      cipherIn_(MakeNullCipher()),
      cipherOut_(MakeNullCipher()) {}

Status PacketFraming::FillTo(size_t need) {
  if (inEnd_ - inStart_ >= need) return {};
  // Moving or resizing invalidates earlier pointers into in_, so callers derive theirs again after
  // each FillTo.
  if (in_.size() - inStart_ < need) {
    std::memmove(in_.data(), in_.data() + inStart_, inEnd_ - inStart_);
    inEnd_ -= inStart_;
    inStart_ = 0;
    if (in_.size() < need) in_.resize(need);
  }
  while (inEnd_ - inStart_ < need) {
    // Reads into all the free room, not just what is needed, so that following packets may come
    // along.
    auto n = stream_->Read(std::span<uint8_t>(in_.data() + inEnd_, in_.size() - inEnd_));
    if (!n) return n.error();
    if (*n == 0) return EndOfStream();
    inEnd_ += *n;
  }
  return {};
}

Status PacketFraming::WriteVersion(const std::string& ours) {
  return stream_->Write(View(ours + "\r\n"), /*wait=*/false);
}

Result<std::string> PacketFraming::ReadVersion() {
  for (size_t lines = 0;; ++lines) {
    if (lines >= kMaxPreambleLines)
      return MakeError("ssh: too many lines before the server identification");
    // Bytes already searched for a newline, so that each refill searches only the new ones.
    size_t scanned = 0;
    for (;;) {
      const uint8_t* begin = in_.data() + inStart_;
      const void* nl = std::memchr(begin + scanned, '\n', inEnd_ - inStart_ - scanned);
      if (nl) {
        size_t len = static_cast<const uint8_t*>(nl) - begin;
        std::string line(reinterpret_cast<const char*>(begin), len);
        inStart_ += len + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("SSH-", 0) != 0) break;  // a line before the identification
        // len still counts the CR removed above, and the 1 is the LF: len = 254 just passes.
        if (len + 1 > kMaxIdentLine) return MakeError("ssh: server identification line too long");
        if (line.rfind("SSH-2.0-", 0) != 0 && line.rfind("SSH-1.99-", 0) != 0) {
          return MakeError("ssh: incompatible server protocol version");
        }
        return line;
      }
      scanned = inEnd_ - inStart_;
      if (scanned > kMaxPreambleLine)
        return MakeError("ssh: server line too long before the identification");
      if (auto st = FillTo(scanned + 1); !st) {
        return MakeError(st.error().endOfStream
                             ? "ssh: connection closed before the server identification"
                             : st.error().message);
      }
    }
  }
}

bool PacketFraming::InputPending(std::chrono::milliseconds within) {
  size_t avail = inEnd_ - inStart_;
  if (avail >= cipherIn_->LengthPrefixSize()) {
    auto len = cipherIn_->PeekLength(seqIn_, in_.data() + inStart_);
    if (len && avail >= 4 + size_t(*len) + cipherIn_->MacSize()) return true;
  }
  return stream_->Ready(within);
}

Result<ByteView> PacketFraming::ReadPacket() {
  PacketCipher& c = *cipherIn_;
  if (auto st = FillTo(c.LengthPrefixSize()); !st) return st.error();
  auto opened = c.OpenLength(seqIn_, in_.data() + inStart_);
  if (!opened) return opened.error();
  uint32_t len = *opened;
  size_t bs = c.BlockSize();
  size_t aligned = c.LengthExcludedFromAlignment() ? len : size_t(len) + 4;
  // The minimum of 5 is the padding length byte and 4 bytes of padding. Checking before the next
  // FillTo bounds how far a length from the peer can grow the buffer.
  if (len < 5 || len > kMaxPacketSize || aligned % bs != 0)
    return MakeError("ssh: invalid packet length");
  size_t total = 4 + size_t(len) + c.MacSize();
  if (auto st = FillTo(total); !st) return st.error();
  uint8_t* p = in_.data() + inStart_;
  if (auto st = c.Open(seqIn_, p, 4 + size_t(len), p + 4 + len); !st) return st.error();
  uint8_t pad = p[4];
  // Also refuses an empty payload, so callers may read the message number unchecked: with len =
  // 12, a pad of 10 leaves one byte and 11 is an error.
  if (pad < 4 || size_t(pad) + 1 >= len) return MakeError("ssh: invalid padding length");
  inStart_ += total;
  // Spares a later memmove; the bytes themselves stay put, so the returned view holds until the
  // next fill.
  if (inStart_ == inEnd_) inStart_ = inEnd_ = 0;
  lastSeqIn_ = seqIn_++;
  bytesIn_ += total;
  ++packetsIn_;
  return ByteView(p + 5, len - 1 - pad);
}

void PacketFraming::SetCipherIn(std::unique_ptr<PacketCipher> cipher, bool restart) {
  cipherIn_ = std::move(cipher);
  if (restart) seqIn_ = 0;
  bytesIn_ = packetsIn_ = 0;
}

// Must agree with the total in Seal, since WritePackets sizes out_ and steps through it by this
// value.
size_t PacketFraming::SealedSize(size_t payload) const {
  return 4 + 1 + payload + PaddingFor(*cipherOut_, payload) + cipherOut_->MacSize();
}

Status PacketFraming::WritePackets(std::span<const PayloadParts> packets, bool wait) {
  size_t total = 0;
  for (const auto& parts : packets) total += SealedSize(parts.head.size() + parts.body.size());
  if (out_.size() < total) out_.resize(total);
  uint8_t* p = out_.data();
  for (const auto& parts : packets) {
    if (auto st = Seal(p, parts); !st) return st;
    p += SealedSize(parts.head.size() + parts.body.size());
  }
  // Passes total, not out_.size(): the buffer never shrinks and may hold older bytes beyond it.
  return stream_->Write(ByteView(out_.data(), total), wait);
}

Status PacketFraming::Seal(uint8_t* p, PayloadParts payload) {
  PacketCipher& c = *cipherOut_;
  const ByteView head = payload.head, body = payload.body;
  size_t n = head.size() + body.size();
  size_t pad = PaddingFor(c, n);
  size_t len = 1 + n + pad;
  size_t total = 4 + len + c.MacSize();
  PutU32(p, static_cast<uint32_t>(len));
  p[4] = static_cast<uint8_t>(pad);
  // memcpy must not be given a null pointer even for zero bytes, which an empty view may hold.
  if (!head.empty()) std::memcpy(p + 5, head.data(), head.size());
  if (!body.empty()) std::memcpy(p + 5 + head.size(), body.data(), body.size());
  // A remainder too short for this packet is dropped and the whole block redrawn, so no padding
  // byte is used twice.
  if (padding_.size() - paddingUsed_ < pad) {
    padding_.resize(kPaddingBlock);
    if (RAND_bytes(padding_.data(), static_cast<int>(padding_.size())) != 1)
      return OpenSSLError("ssh: random padding");
    paddingUsed_ = 0;
  }
  std::memcpy(p + 5 + n, padding_.data() + paddingUsed_, pad);
  paddingUsed_ += pad;
  if (auto st = c.Seal(seqOut_, p, 4 + len, p + 4 + len); !st) return st;
  ++seqOut_;
  bytesOut_ += total;
  ++packetsOut_;
  return {};
}

void PacketFraming::SetCipherOut(std::unique_ptr<PacketCipher> cipher, bool restart) {
  cipherOut_ = std::move(cipher);
  if (restart) seqOut_ = 0;
  bytesOut_ = packetsOut_ = 0;
}

}  // namespace vkt::ssh
