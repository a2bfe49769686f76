// The listening sockets of local port forwarding, against the engine's own TCP client.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/socket.h"
#include "ssh/stream.h"

namespace vkt::platform {
namespace {

// Everything up to the end of the stream (a TcpConnection or an engine stream).
template <class Source>
std::string ReadAll(Source& source) {
  std::string out;
  uint8_t buf[64];
  for (;;) {
    // A read error ends the loop just as the end of the stream does, so a broken connection shows
    // up as missing text in the caller's comparison.
    auto n = source.Read(buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// The span only borrows the string's bytes. A temporary string lives until the end of the calling
// statement, long enough for a Write.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(TcpListener, EachDirectionEndsOnItsOwn) {
  // Port 0 lets the system pick a free port, which Port then reports.
  auto listener = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok()) << listener.error().message;
  ASSERT_NE((*listener)->Port(), 0);
  // The system completes the connection while it waits in the listen queue, so dialling before
  // Accept works on one thread.
  auto client = ssh::DialTcp("127.0.0.1:" + std::to_string((*listener)->Port()));
  ASSERT_TRUE(client.ok()) << client.error().message;
  auto accepted = (*listener)->Accept();
  ASSERT_TRUE(accepted.ok()) << accepted.error().message;
  TcpConnection& server = **accepted;

  // The server's direction ends; the client's goes on, then ends too.
  ASSERT_TRUE(server.Write(Bytes("from the listener")).ok());
  // Ends only the sending side: the client sees the end of the stream, yet the server can still
  // read.
  server.ShutdownWrite();
  EXPECT_EQ(ReadAll(**client), "from the listener");
  ASSERT_TRUE((*client)->Write(ssh::View("after its end"), true).ok());
  (*client)->Close();
  EXPECT_EQ(ReadAll(server), "after its end");
}

TEST(TcpListener, APortInUseIsRefusedWithItsAddress) {
  auto first = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(first.ok()) << first.error().message;
  const std::string port = std::to_string((*first)->Port());
  auto second = TcpListener::Listen("127.0.0.1", (*first)->Port());
  ASSERT_FALSE(second.ok());
  // rfind from position 0 tests for a prefix; what follows is the system's own wording.
  EXPECT_EQ(second.error().message.rfind("listen tcp 127.0.0.1:" + port + ": bind: ", 0), 0u)
      << second.error().message;
  // Names under .invalid are reserved and do not resolve.
  auto unknown = TcpListener::Listen("no-such-host.invalid", 0);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message.rfind("listen tcp no-such-host.invalid:0: ", 0), 0u);
}

TEST(TcpListener, CloseEndsAWaitingAccept) {
  auto listener = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok()) << listener.error().message;
  std::string outcome;
  // Close may run before or after this thread reaches Accept, and either order must give the same
  // error.
  std::thread waiting([&] {
    auto c = (*listener)->Accept();
    outcome = c.ok() ? "accepted" : c.error().message;
  });
  (*listener)->Close();
  // The join makes the thread's write to outcome visible before it is read.
  waiting.join();
  EXPECT_EQ(outcome, "listener closed");
}

}  // namespace
}  // namespace vkt::platform
