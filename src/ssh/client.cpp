#include "client.h"

#include "connection.h"
#include "userauth.h"

namespace vkt::ssh {
namespace {

// A direct-tcpip channel (RFC 4254 section 7.2) as a byte stream.
class ChannelStream : public Stream {
 public:
  ChannelStream(std::shared_ptr<Connection> conn, std::shared_ptr<Channel> ch)
      : conn_(std::move(conn)), ch_(std::move(ch)) {}
  ~ChannelStream() override { Close(); }
  Result<size_t> Read(std::span<uint8_t> buf) override { return conn_->ReadData(*ch_, Channel::kStdout, buf); }
  Status Write(ByteView data, bool wait) override { return conn_->WriteData(*ch_, data, wait); }
  void Close() override { conn_->CloseChannel(*ch_); }

 private:
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<Channel> ch_;
};

}  // namespace

Result<std::unique_ptr<Client>> Client::NewClientConn(std::unique_ptr<Stream> stream, const std::string& address,
                                                      const ClientConfig& config) {
  TransportConfig tc{address, config.hostKeyCallback, config.algorithms, config.clientVersion, config.rekeyBytes};
  auto conn = std::make_shared<Connection>(std::move(stream), std::move(tc));
  if (auto st = conn->transport().Handshake(); !st) return Wrap("ssh: handshake failed: ", st.error());
  if (auto st = Authenticate(conn->transport(), config); !st) return Wrap("ssh: handshake failed: ", st.error());
  conn->StartReader();
  return std::unique_ptr<Client>(new Client(std::move(conn)));
}

Result<std::unique_ptr<Client>> Client::Dial(const std::string& address, const ClientConfig& config) {
  auto stream = DialTcp(address);
  if (!stream) return stream.error();
  return NewClientConn(std::move(*stream), address, config);
}

Client::~Client() { Close(); }

void Client::Close() { conn_->Shutdown(); }

std::function<void()> Client::LinkBreaker() const {
  return [conn = conn_] { conn->transport().Close(); };
}

Transport::Negotiated Client::Negotiated() const { return conn_->transport().LastNegotiated(); }
int Client::KeyExchanges() const { return conn_->transport().KeyExchanges(); }

Result<std::unique_ptr<Session>> Client::NewSession() {
  auto ch = conn_->OpenChannel("session", {});
  if (!ch) return ch.error();
  return std::unique_ptr<Session>(new Session(conn_, std::move(*ch)));
}

Result<std::unique_ptr<Stream>> Client::OpenDirectTcpip(const std::string& host, uint16_t port) {
  Writer extra;
  extra.String(host).U32(port).String("0.0.0.0").U32(0);
  auto ch = conn_->OpenChannel("direct-tcpip", extra.bytes());
  if (!ch) return ch.error();
  return std::unique_ptr<Stream>(new ChannelStream(conn_, std::move(*ch)));
}

}  // namespace vkt::ssh
