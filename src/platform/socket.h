#pragma once
// The loopback interface's TCP ports: finding a free one, and its address for a library that
// binds its own socket. posix/socket.cpp and windows/socket.cpp; the address in socket.cpp.

#include <cstddef>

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

}  // namespace vkt::platform
