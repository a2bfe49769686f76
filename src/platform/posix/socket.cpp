#include "platform/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include "platform/error_text.h"

namespace vkt::platform {

Result<int> FindFreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return MakeError("socket: " + ErrnoText(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  Result<int> port = MakeError("");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    port = MakeError("listen tcp 127.0.0.1:0: bind: " + ErrnoText(errno));
  } else if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    port = MakeError("getsockname: " + ErrnoText(errno));
  } else {
    port = static_cast<int>(ntohs(addr.sin_port));
  }
  ::close(fd);
  return port;
}

}  // namespace vkt::platform
