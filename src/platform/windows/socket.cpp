#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

namespace vkt::platform {

Result<int> FindFreeLoopbackPort() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return MakeError("WSAStartup failed");
  Result<int> port = MakeError("");
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    port = MakeError("socket: error " + std::to_string(WSAGetLastError()));
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof(addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      port = MakeError("listen tcp 127.0.0.1:0: bind: error " + std::to_string(WSAGetLastError()));
    } else if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      port = MakeError("getsockname: error " + std::to_string(WSAGetLastError()));
    } else {
      port = static_cast<int>(ntohs(addr.sin_port));
    }
    ::closesocket(s);
  }
  WSACleanup();
  return port;
}

}  // namespace vkt::platform
