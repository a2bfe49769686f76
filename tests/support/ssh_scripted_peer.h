#pragma once
// A scripted SSH peer for the engine's tests and fuzzers: a byte stream that hands out a script
// and keeps what the client wrote, packets in the clear around payloads and back, and transport
// settings that accept any host key. No test framework here, so the fuzzers can use it too.

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ssh/host_key_callback.h"
#include "ssh/internal/transport.h"
#include "ssh/stream.h"
#include "ssh/wire.h"

namespace vkt::ssh::testing {

// The peer's side of a connection: reads hand out the script, then the end of the stream; what
// the client writes is kept in `written`, when given. With `shortReads`, a read gets at most
// 1 + (position % 997) bytes, as a socket may give them, so that refilling is exercised.
class ScriptedPeer : public Stream {
 public:
  explicit ScriptedPeer(Bytes script, std::shared_ptr<Bytes> written = nullptr,
                        bool shortReads = false)
      : script_(std::move(script)), written_(std::move(written)), shortReads_(shortReads) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), script_.size() - pos_);
    if (shortReads_) n = std::min(n, 1 + pos_ % 997);
    std::copy_n(script_.begin() + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }
  Status Write(ByteView data, bool) override {
    if (written_) written_->insert(written_->end(), data.begin(), data.end());
    ++writes_;
    return {};
  }
  void Close() override {}
  // How many writes the client made.
  size_t writes() const { return writes_; }

 private:
  Bytes script_;
  std::shared_ptr<Bytes> written_;
  bool shortReads_;
  size_t pos_ = 0;
  size_t writes_ = 0;
};

// Packets in the clear: length, padding length, payload, padding to a multiple of 8.
inline Bytes FrameInClear(const std::vector<Bytes>& payloads) {
  Writer w;
  for (const auto& p : payloads) {
    size_t pad = 8 - (5 + p.size()) % 8;
    if (pad < 4) pad += 8;
    w.U32(static_cast<uint32_t>(1 + p.size() + pad))
        .Byte(static_cast<uint8_t>(pad))
        .Raw(p)
        .Raw(Bytes(pad, 0));
  }
  return std::move(w).take();
}

// The payloads of packets in the clear; nullopt when the last packet is cut short.
inline std::optional<std::vector<Bytes>> UnframeInClear(ByteView stream) {
  std::vector<Bytes> payloads;
  Reader r(stream);
  while (!r.empty()) {
    auto len = r.U32();
    auto pad = r.Byte();
    auto payload = len && pad && *len > *pad ? r.Raw(*len - 1 - *pad) : std::nullopt;
    if (!payload || !r.Raw(*pad)) return std::nullopt;
    payloads.emplace_back(payload->begin(), payload->end());
  }
  return payloads;
}

// Transport settings that take whatever host key the peer shows.
inline TransportConfig AcceptAnyHostKey(std::string address = "peer:22") {
  TransportConfig config;
  config.address = std::move(address);
  config.hostKeyCallback = [](const std::string&, const PublicKey&) -> Status { return {}; };
  return config;
}

}  // namespace vkt::ssh::testing
