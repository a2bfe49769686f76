#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ssh/cert_checker.h"
#include "ssh/stream.h"

namespace vkt::ssh {
namespace {

class TcpStream : public Stream {
 public:
  explicit TcpStream(int fd) : fd_(fd) {}
  ~TcpStream() override { ::close(fd_); }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return MakeError(std::string("read tcp: ") + std::strerror(errno));
    }
  }

  Status Write(ByteView data) override {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return MakeError(std::string("write tcp: ") + std::strerror(errno));
      }
      data = data.subspan(static_cast<size_t>(n));
    }
    return {};
  }

  // shutdown rather than close: the descriptor stays valid for a reader in another thread.
  void Close() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

}  // namespace

Result<std::unique_ptr<Stream>> DialTcp(const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string& port = hp->second;
  int rc = ::getaddrinfo(hp->first.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) return MakeError("dial tcp " + address + ": " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
  std::string lastError = "no addresses";
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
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
      return std::unique_ptr<Stream>(new TcpStream(fd));
    }
    lastError = std::strerror(errno);
    ::close(fd);
  }
  return MakeError("dial tcp " + address + ": " + lastError);
}

}  // namespace vkt::ssh
