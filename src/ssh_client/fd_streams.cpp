#include "ssh_client/fd_streams.h"

#include <string>

#include "platform/file.h"

namespace vkt::ssh_client {

ssh::InputSource FdSource(int fd) {
  return [fd](std::span<uint8_t> buf) -> Result<size_t> {
    auto n = platform::ReadDescriptor(fd, buf);
    if (!n) return MakeError("read: " + n.error().message);
    return *n;
  };
}

ssh::OutputSink FdSink(int fd) {
  return [fd](ssh::ByteView data) -> Status {
    while (!data.empty()) {
      auto n = platform::WriteDescriptor(
          fd, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
      if (!n) return MakeError("write: " + n.error().message);
      data = data.subspan(*n);
    }
    return {};
  };
}

}  // namespace vkt::ssh_client
