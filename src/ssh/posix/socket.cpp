#include "internal/socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace vkt::ssh::sock {

Result<Socket> Connect(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) return MakeError(::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
  std::string lastError = "no addresses";
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    int r;
    do {
      r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return Socket{fd};
    }
    lastError = std::strerror(errno);
    ::close(fd);
  }
  return MakeError(lastError);
}

// What was read is acknowledged at once, not after the delayed-acknowledgement timer (up to 40 ms
// on Linux). Servers commonly leave Nagle's algorithm on for a session without a terminal, so a
// small packet (a window adjustment) waits until their previous one is acknowledged; a client
// that has spent its window has nothing to send that would carry that acknowledgement, and an
// upload would stall for the timer on each round of the window. Quick-ack mode does not last, so
// it is asked for after each read; asking also sends an acknowledgement that is due.
Result<size_t> Receive(Socket s, std::span<uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::recv(static_cast<int>(s), buf.data(), buf.size(), 0);
    if (n >= 0) {
#ifdef TCP_QUICKACK
      int one = 1;
      ::setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#endif
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) return MakeError(std::strerror(errno));
  }
}

Result<size_t> Send(Socket s, ByteView data) {
  for (;;) {
    const ssize_t n = ::send(static_cast<int>(s), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return MakeError(std::strerror(errno));
  }
}

bool Pending(Socket s, std::chrono::milliseconds within) {
  pollfd p{static_cast<int>(s), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(within.count())) > 0;
}

void Shutdown(Socket s) { ::shutdown(static_cast<int>(s), SHUT_RDWR); }

void Close(Socket s) { ::close(static_cast<int>(s)); }

}  // namespace vkt::ssh::sock
