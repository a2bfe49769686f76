/*
 * Provides TCP on POSIX sockets. Listen tries the addresses a host resolves to and returns a
 * listener on the first that works; Accept wraps each new descriptor in a TcpConnection, which
 * closes it when destroyed. Ending traffic and closing are separate steps: the shutdown calls
 * leave the descriptor number taken until the destructor, so a thread still using it cannot hit an
 * unrelated file. Helpers pick a free loopback port and find out whether a loopback peer belongs
 * to the same user.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error_text.h"

namespace vkt::platform {

// Binding to port 0 lets the kernel choose, and getsockname tells what it chose. The socket is
// closed again before returning, so the port was free at that moment but is not reserved for the
// caller.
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

TcpConnection::~TcpConnection() { ::close(static_cast<int>(s_)); }

// For a non-empty `buf`, 0 means that the peer has ended its side; fewer bytes than asked for is
// normal.
Result<size_t> TcpConnection::Read(std::span<uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::recv(static_cast<int>(s_), buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return MakeError(ErrnoText(errno));
  }
}

Status TcpConnection::Write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    // With MSG_NOSIGNAL a peer that is gone gives an EPIPE error; otherwise SIGPIPE would by
    // default end the process. send may take only part of the data, so the loop sends the rest.
    const ssize_t n = ::send(static_cast<int>(s_), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return MakeError(ErrnoText(errno));
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

// Tells the peer that no more data comes, while Read can still take what it sends.
void TcpConnection::ShutdownWrite() { ::shutdown(static_cast<int>(s_), SHUT_WR); }
void TcpConnection::Shutdown() { ::shutdown(static_cast<int>(s_), SHUT_RDWR); }

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const std::string& host, uint16_t port) {
  const std::string where = "listen tcp " + host + ":" + std::to_string(port) + ": ";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) return MakeError(where + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
  // Each failed address overwrites this, so the final error tells why the last one failed.
  std::string reason = "no addresses";
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      reason = "socket: " + ErrnoText(errno);
      continue;
    }
    // A port whose last connections linger in TIME_WAIT can be bound again at once.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      reason = "bind: " + ErrnoText(errno);
    } else if (::listen(fd, SOMAXCONN) != 0) {
      reason = "listen: " + ErrnoText(errno);
    } else if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
      reason = "getsockname: " + ErrnoText(errno);
    } else {
      // When port 0 was asked for, this is the port the kernel chose. The field sits at a
      // different type for each family and is in network byte order until ntohs turns it.
      const uint16_t actual = bound.ss_family == AF_INET6
                                  ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                  : reinterpret_cast<sockaddr_in*>(&bound)->sin_port;
      return std::unique_ptr<TcpListener>(new TcpListener(fd, ntohs(actual)));
    }
    ::close(fd);
  }
  return MakeError(where + reason);
}

TcpListener::~TcpListener() { ::close(static_cast<int>(s_)); }

Result<std::unique_ptr<TcpConnection>> TcpListener::Accept() {
  for (;;) {
    const int fd = ::accept4(static_cast<int>(s_), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return std::make_unique<TcpConnection>(fd);
    }
    // Checked before errno is judged, as Close makes accept fail and that should read as a closed
    // listener.
    if (closed_) return MakeError("listener closed");
    // A connection that went away before it was taken: take the next.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return MakeError("accept: " + ErrnoText(errno));
  }
}

// shutdown wakes a blocked accept (Linux); the descriptor stays valid until the destructor.
void TcpListener::Close() {
  // Set before the shutdown, so that the accept it wakes already finds the flag true.
  closed_ = true;
  ::shutdown(static_cast<int>(s_), SHUT_RDWR);
}

// On Linux, looks up the peer's end of the connection in the kernel's TCP table and compares that
// row's uid with our effective one. When no row matches, the answer is false.
bool LoopbackPeerIsOwnUser(int localPort, const void* peer, size_t peerSize) {
#ifdef __linux__
  sockaddr_in in{};
  if (peerSize < sizeof in) return false;
  // Copied out because `peer` may not be aligned for a sockaddr_in; the size check above keeps the
  // copy within it.
  std::memcpy(&in, peer, sizeof in);
  if (in.sin_family != AF_INET) return false;
  std::unique_ptr<FILE, int (*)(FILE*)> table(std::fopen("/proc/net/tcp", "re"), std::fclose);
  if (!table) return true;
  // The peer's socket as the table shows it: its own address, then ours as the remote end, each
  // as the kernel prints an address and a port.
  char ends[64];
  std::snprintf(ends, sizeof ends, "%08X:%04X %08X:%04X", in.sin_addr.s_addr, ntohs(in.sin_port),
                htonl(INADDR_LOOPBACK), static_cast<unsigned>(localPort));
  char line[512];
  while (std::fgets(line, sizeof line, table.get())) {
    char local[32], remote[32], state[8];
    unsigned uid = 0;
    // The starred fields are read and dropped. The table's heading fails here too, having a word
    // where the number is expected.
    if (std::sscanf(line, "%*s %31s %31s %7s %*s %*s %*s %u", local, remote, state, &uid) != 4)
      continue;
    // A socket in TIME_WAIT has no user any more.
    if (std::string(local) + ' ' + remote == ends && std::string_view(state) != "06")
      return uid == geteuid();
  }
  return false;
#else
  (void)localPort, (void)peer, (void)peerSize;
  return true;
#endif
}

void ShutdownSocket(NativeSocket socket) { ::shutdown(static_cast<int>(socket), SHUT_RDWR); }

}  // namespace vkt::platform
