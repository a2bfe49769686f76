#include "internal/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mstcpip.h>  // after winsock2.h

#include <algorithm>
#include <climits>
#include <memory>

namespace vkt::ssh::sock {
namespace {

std::string ReasonText(int code) {
  char* buf = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&buf), 0, nullptr);
  std::string text = n ? std::string(buf, n) : "error " + std::to_string(code);
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

// Winsock must be started once per process before its first call; it stays up until the end.
bool StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

SOCKET Native(Socket s) { return static_cast<SOCKET>(s); }

}  // namespace

Result<Socket> Connect(const std::string& host, const std::string& port) {
  if (!StartWinsock()) return MakeError("Winsock could not be started");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) return MakeError(ReasonText(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
  std::string lastError = "no addresses";
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    const SOCKET s = WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      lastError = ReasonText(WSAGetLastError());
      continue;
    }
    if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) {
      BOOL one = TRUE;
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
      // Every segment acknowledged at once, as the POSIX Receive does (see there): Windows
      // delays an acknowledgement by up to 200 ms. Not every Windows knows the control; without
      // it the connection works as before.
      DWORD every = 1;
      DWORD unused = 0;
      ::WSAIoctl(s, SIO_TCP_SET_ACK_FREQUENCY, &every, sizeof every, nullptr, 0, &unused, nullptr,
                 nullptr);
      return static_cast<Socket>(s);
    }
    lastError = ReasonText(WSAGetLastError());
    ::closesocket(s);
  }
  return MakeError(lastError);
}

Result<size_t> Receive(Socket s, std::span<uint8_t> buf) {
  const int len = static_cast<int>(std::min<size_t>(buf.size(), INT_MAX));
  const int n = ::recv(Native(s), reinterpret_cast<char*>(buf.data()), len, 0);
  if (n == SOCKET_ERROR) return MakeError(ReasonText(WSAGetLastError()));
  return static_cast<size_t>(n);
}

Result<size_t> Send(Socket s, ByteView data) {
  const int len = static_cast<int>(std::min<size_t>(data.size(), INT_MAX));
  const int n = ::send(Native(s), reinterpret_cast<const char*>(data.data()), len, 0);
  if (n == SOCKET_ERROR) return MakeError(ReasonText(WSAGetLastError()));
  return static_cast<size_t>(n);
}

// The bytes waiting to be read, or, if none, whether any come within the time; an ended stream
// or an error counts as nothing pending, so the reader wakes its consumers before it learns of
// them.
bool Pending(Socket s, std::chrono::milliseconds within) {
  u_long n = 0;
  if (::ioctlsocket(Native(s), FIONREAD, &n) != 0) return false;
  if (n > 0 || within.count() == 0) return n > 0;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(Native(s), &readable);
  const long ms = static_cast<long>(within.count());
  timeval limit{ms / 1000, (ms % 1000) * 1000};
  return ::select(0, &readable, nullptr, nullptr, &limit) == 1 &&
         ::ioctlsocket(Native(s), FIONREAD, &n) == 0 && n > 0;
}

void Shutdown(Socket s) { ::shutdown(Native(s), SD_BOTH); }

void Close(Socket s) { ::closesocket(Native(s)); }

}  // namespace vkt::ssh::sock
