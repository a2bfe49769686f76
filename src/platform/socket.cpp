/*
 * Builds the IPv4 loopback address for a port as plain bytes, so that the result's type needs no
 * system socket header.
 */
#include "platform/socket.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <cstdint>
#include <cstring>

namespace vkt::platform {

SocketAddress LoopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Network byte order: port 8080 (0x1F90) is stored as 1F 90.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SocketAddress out{};
  static_assert(sizeof addr <= sizeof out.bytes);
  std::memcpy(out.bytes, &addr, sizeof addr);
  out.size = sizeof addr;
  return out;
}

}  // namespace vkt::platform
