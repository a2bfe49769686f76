// What the server sends once the connection is up, as the connection dispatches it: channel
// messages of every type in any order and form, global requests, channel opens. The connection
// has channel 0 open (the server's id 7, window and packets of 32768) and channel 1 still opening,
// and runs over a transport in the clear; afterwards what the channels hold is read out as a
// session would.
//
// Input: message payloads, each a 2-byte big-endian length and that many bytes (the harness frames
// them as packets, so that every input reaches the dispatch).

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ssh/internal/connection.h"

namespace ssh = vkt::ssh;

namespace {

class BytesStream : public ssh::Stream {
 public:
  explicit BytesStream(ssh::Bytes data) : data_(std::move(data)) {}
  vkt::Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  vkt::Status Write(ssh::ByteView, bool) override { return {}; }
  void Close() override {}

 private:
  ssh::Bytes data_;
  size_t pos_ = 0;
};

// Packets in the clear around each payload of the input; an empty payload is left out.
ssh::Bytes Frame(const uint8_t* data, size_t size) {
  ssh::Writer confirm;
  confirm.Byte(ssh::kMsgChannelOpenConfirmation).U32(0).U32(7).U32(32768).U32(32768);
  ssh::Writer w;
  auto add = [&w](ssh::ByteView p) {
    size_t pad = 8 - (5 + p.size()) % 8;
    if (pad < 4) pad += 8;
    w.U32(static_cast<uint32_t>(1 + p.size() + pad))
        .Byte(static_cast<uint8_t>(pad))
        .Raw(p)
        .Raw(ssh::Bytes(pad, 0));
  };
  add(confirm.bytes());
  size_t pos = 0;
  while (size - pos >= 2) {
    size_t n = std::min<size_t>((size_t(data[pos]) << 8) | data[pos + 1], size - pos - 2);
    pos += 2;
    if (n) add(ssh::ByteView(data + pos, n));
    pos += n;
  }
  return std::move(w).take();
}

void Drain(ssh::Connection& conn, ssh::ChannelState& ch, int s) {
  uint8_t buf[4096];
  for (;;) {
    auto n = conn.ReadData(ch, s, buf);
    if (!n || *n == 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ssh::TransportConfig config;
  config.address = "fuzz:22";
  config.hostKeyCallback = [](const std::string&, const ssh::PublicKey&) -> vkt::Status {
    return {};
  };
  ssh::Connection conn(std::make_unique<BytesStream>(Frame(data, size)), config);
  auto session = conn.BeginOpen("session", {});
  auto tunnel = conn.BeginOpen("direct-tcpip", {});
  if (!session || !tunnel) return 0;
  conn.Run();
  Drain(conn, **session, ssh::ChannelState::kStdout);
  Drain(conn, **session, ssh::ChannelState::kStderr);
  (void)(*session)->WaitClosed();
  // A channel the server refused is never read (its open fails).
  if ((*tunnel)->WaitOpen()) Drain(conn, **tunnel, ssh::ChannelState::kStdout);
  return 0;
}
