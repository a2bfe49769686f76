#pragma once
// TCP for vkt's own ends of connections: the loopback interface's free ports and its address for
// a library that binds its own socket, and listening sockets with the connections they accept
// (local port forwarding). posix/socket.cpp and windows/socket.cpp; the address in socket.cpp.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"

namespace vkt::platform {

// Binds a TCP socket to port 0 on 127.0.0.1, reads the port that the system assigned and closes
// the socket again, so that the port is free for whoever binds it next.
Result<int> FindFreeLoopbackPort();

// 127.0.0.1:port in the system's own form, a sockaddr_in, `size` bytes of `bytes`.
struct SocketAddress {
  alignas(8) unsigned char bytes[32];
  size_t size;
};
SocketAddress LoopbackAddress(int port);

// The system's socket: a descriptor, or a Winsock SOCKET.
using NativeSocket = std::intptr_t;

// An accepted TCP connection: blocking reads and writes, each direction ended on its own. Error
// texts are the system's reason ("connection reset by peer").
class TcpConnection {
 public:
  explicit TcpConnection(NativeSocket s) : s_(s) {}
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Up to buf.size() bytes, at least one; 0 once the peer ended its direction.
  Result<size_t> Read(std::span<uint8_t> buf);
  // All of data; never raises a signal on a connection the peer has closed.
  Status Write(std::span<const uint8_t> data);
  // The peer reads the end; reading goes on.
  void ShutdownWrite();
  // Both directions; a Read or Write blocked in another thread returns.
  void Shutdown();

 private:
  NativeSocket s_;
};

// A listening TCP socket, ready once Listen returns.
class TcpListener {
 public:
  // Binds `host` (a name or an address; the first of its addresses that can be bound) and `port`
  // (0: one the system chooses) and listens. Fails with "listen tcp HOST:PORT: " and the reason.
  static Result<std::unique_ptr<TcpListener>> Listen(const std::string& host, uint16_t port);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Blocks for the next connection; fails once Close was called.
  Result<std::unique_ptr<TcpConnection>> Accept();
  // Stops listening; an Accept blocked in another thread returns. Safe from any thread.
  void Close();
  uint16_t Port() const { return port_; }

 private:
  TcpListener(NativeSocket s, uint16_t port) : s_(s), port_(port) {}
  NativeSocket s_;
  uint16_t port_;
  std::atomic<bool> closed_{false};
};

// Whether the TCP connection from `peer` (a sockaddr of `peerSize` bytes) to 127.0.0.1:localPort
// comes from a process of this process's user: the system keeps the user of every socket (Linux:
// /proc/net/tcp). True where the system does not tell (then a loopback port is open to every
// local user); false when it tells of another user or the connection is gone.
bool LoopbackPeerIsOwnUser(int localPort, const void* peer, size_t peerSize);

// Ends both directions of an open connected socket (a descriptor; a SOCKET on Windows) without
// closing it: whoever waits on it sees the end of the stream and closes it in turn.
void ShutdownSocket(NativeSocket socket);

}  // namespace vkt::platform
