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
#include <vector>

#include "ssh/internal/connection.h"
#include "ssh_scripted_peer.h"

namespace ssh = vkt::ssh;

namespace {

// Packets in the clear around the channel's confirmation and each payload of the input; an empty
// payload is left out.
ssh::Bytes Frame(const uint8_t* data, size_t size) {
  ssh::Writer confirm;
  confirm.Byte(ssh::kMsgChannelOpenConfirmation).U32(0).U32(7).U32(32768).U32(32768);
  std::vector<ssh::Bytes> payloads{confirm.bytes()};
  size_t pos = 0;
  while (size - pos >= 2) {
    size_t n = std::min<size_t>((size_t(data[pos]) << 8) | data[pos + 1], size - pos - 2);
    pos += 2;
    if (n) payloads.emplace_back(data + pos, data + pos + n);
    pos += n;
  }
  return ssh::testing::FrameInClear(payloads);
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
  ssh::Connection conn(std::make_unique<ssh::testing::ScriptedPeer>(Frame(data, size)),
                       ssh::testing::AcceptAnyHostKey("fuzz:22"));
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
