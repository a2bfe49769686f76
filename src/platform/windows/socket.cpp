/*
 * Provides TCP connections and a listener over Winsock, and finds a free loopback port. Listen
 * starts Winsock, then binds the first usable address; Accept wraps incoming sockets in
 * TcpConnection objects, which close them when destroyed. Close may be called from another thread
 * to end a blocked Accept, with closed_ telling that apart from a real failure.
 */
#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <string>

#include "platform/windows/system_error.h"

namespace vkt::platform {

// The port was free when asked for, but nothing reserves it after the return. Winsock counts its
// startups, so the cleanup here does not end the one StartWinsock holds.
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
    // The port in addr is still zero, which lets the system choose one; getsockname then reads the
    // choice back.
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      port = MakeError("listen tcp 127.0.0.1:0: bind: error " + std::to_string(WSAGetLastError()));
    } else if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      port = MakeError("getsockname: error " + std::to_string(WSAGetLastError()));
    } else {
      // The port arrives in network byte order: the bytes 0x1F 0x90 become 8080.
      port = static_cast<int>(ntohs(addr.sin_port));
    }
    ::closesocket(s);
  }
  WSACleanup();
  return port;
}

namespace {

// Winsock must be started once per process before the listener's calls; it stays up until the end.
bool StartWinsock() {
  // The static is initialized once, even with several threads calling. A failure is remembered
  // too, so it is not tried again.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

std::string LastSocketError() { return SystemErrorText(static_cast<DWORD>(WSAGetLastError())); }

SOCKET Native(NativeSocket s) { return static_cast<SOCKET>(s); }

}  // namespace

TcpConnection::~TcpConnection() { ::closesocket(Native(s_)); }

// Returns what one recv delivers, possibly less than the buffer holds. Zero for a non-empty buffer
// means the peer has finished sending.
Result<size_t> TcpConnection::Read(std::span<uint8_t> buf) {
  const int want = static_cast<int>(std::min<size_t>(buf.size(), INT_MAX));
  const int n = ::recv(Native(s_), reinterpret_cast<char*>(buf.data()), want, 0);
  if (n == SOCKET_ERROR) return MakeError(LastSocketError());
  return static_cast<size_t>(n);
}

// send may accept only part of the data, so the loop goes on with the rest. Success means the
// system has taken the data, not that the peer has received it.
Status TcpConnection::Write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    const int want = static_cast<int>(std::min<size_t>(data.size(), INT_MAX));
    const int n = ::send(Native(s_), reinterpret_cast<const char*>(data.data()), want, 0);
    if (n == SOCKET_ERROR) return MakeError(LastSocketError());
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

// The peer sees the end of the data, while Read can still receive its answer.
void TcpConnection::ShutdownWrite() { ::shutdown(Native(s_), SD_SEND); }
// Ends both directions but keeps the socket allocated; the destructor closes it.
void TcpConnection::Shutdown() { ::shutdown(Native(s_), SD_BOTH); }

// Tries the addresses of the host in the order the resolver gives them. A failure is only
// remembered and the next address tried, so the final error shows the last reason.
Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const std::string& host, uint16_t port) {
  const std::string where = "listen tcp " + host + ":" + std::to_string(port) + ": ";
  if (!StartWinsock()) return MakeError(where + "Winsock could not be started");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0)
    return MakeError(where + LastSocketError());
  // Frees the whole address list on every return below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
  std::string reason = "no addresses";
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    const SOCKET s = ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                                  WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      reason = "socket: " + LastSocketError();
      continue;
    }
    // No other program may bind the port while we listen (Windows' SO_REUSEADDR would let it).
    BOOL one = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
                 sizeof one);
    sockaddr_storage bound{};
    int len = sizeof bound;
    if (::bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
      reason = "bind: " + LastSocketError();
    } else if (::listen(s, SOMAXCONN) != 0) {
      reason = "listen: " + LastSocketError();
    } else if (::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
      reason = "getsockname: " + LastSocketError();
    } else {
      // With port 0 the system has picked one, so the listener stores the port actually bound. The
      // address family decides which structure holds it.
      const u_short actual = bound.ss_family == AF_INET6
                                 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                 : reinterpret_cast<sockaddr_in*>(&bound)->sin_port;
      return std::unique_ptr<TcpListener>(
          new TcpListener(static_cast<NativeSocket>(s), ntohs(actual)));
    }
    ::closesocket(s);
  }
  return MakeError(where + reason);
}

TcpListener::~TcpListener() { Close(); }

// Blocks until a connection arrives or the listener is closed. A connection reset while still
// queued is skipped, since it says nothing about the listener itself.
Result<std::unique_ptr<TcpConnection>> TcpListener::Accept() {
  for (;;) {
    const SOCKET s = ::accept(Native(s_), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      BOOL one = TRUE;
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
      return std::make_unique<TcpConnection>(static_cast<NativeSocket>(s));
    }
    // Checked before the error code, because closing the socket makes accept fail with an error of
    // its own.
    if (closed_) return MakeError("listener closed");
    if (WSAGetLastError() == WSAECONNRESET) continue;  // gone before it was taken
    return MakeError("accept: " + LastSocketError());
  }
}

// Closing the socket is what wakes a blocked accept on Windows.
void TcpListener::Close() {
  // The exchange lets only the first caller close the socket, so Close followed by the destructor
  // does not hit a reused socket number. The flag is set before the close, so an Accept woken by
  // it already sees it.
  if (!closed_.exchange(true)) ::closesocket(Native(s_));
}

bool LoopbackPeerIsOwnUser(int, const void*, size_t) { return true; }

void ShutdownSocket(NativeSocket socket) { ::shutdown(static_cast<SOCKET>(socket), SD_BOTH); }

}  // namespace vkt::platform
