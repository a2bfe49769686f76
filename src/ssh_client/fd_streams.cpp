#include "ssh_client/fd_streams.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vkt::ssh_client {

ssh::InputSource FdSource(int fd) {
  return [fd](std::span<uint8_t> buf) -> Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return MakeError(std::string("read: ") + std::strerror(errno));
    }
  };
}

ssh::OutputSink FdSink(int fd) {
  return [fd](ssh::ByteView data) -> Status {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return MakeError(std::string("write: ") + std::strerror(errno));
      }
      data = data.subspan(static_cast<size_t>(n));
    }
    return {};
  };
}

}  // namespace vkt::ssh_client
