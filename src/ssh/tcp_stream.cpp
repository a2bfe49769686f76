/*
 * Implements Stream over a TCP socket. DialTcp splits the address, connects and hands the socket
 * to a TcpStream, whose destructor closes it, while Close only shuts it down. Socket errors come
 * back prefixed with the operation that failed.
 */
#include "base/host_port.h"
#include "internal/socket.h"
#include "stream.h"

namespace vkt::ssh {
namespace {

class TcpStream : public Stream {
 public:
  explicit TcpStream(sock::Socket s) : s_(s) {}
  ~TcpStream() override { sock::Close(s_); }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = sock::Receive(s_, buf);
    if (!n) return MakeError("read tcp: " + n.error().message);
    return *n;
  }

  Status Write(ByteView data, bool /*wait*/) override {
    // One Send may take only part of the data, so the loop drops the sent bytes from the front
    // until nothing is left.
    while (!data.empty()) {
      auto n = sock::Send(s_, data);
      if (!n) return MakeError("write tcp: " + n.error().message);
      data = data.subspan(*n);
    }
    return {};
  }

  bool Ready(std::chrono::milliseconds within) override { return sock::Pending(s_, within); }

  // Shut down rather than closed: the socket stays valid for a reader in another thread.
  void Close() override { sock::Shutdown(s_); }

 private:
  sock::Socket s_;
};

}  // namespace

Result<std::unique_ptr<Stream>> DialTcp(const std::string& address) {
  auto hp = base::SplitHostPort(address);
  if (!hp) return hp.error();
  auto s = sock::Connect(hp->first, hp->second);
  if (!s) return MakeError("dial tcp " + address + ": " + s.error().message);
  return std::unique_ptr<Stream>(new TcpStream(*s));
}

}  // namespace vkt::ssh
