/*
 * Brings up an SSH connection and opens sessions and forwarded streams on it. Dial makes the TCP
 * connection and passes it to NewClientConn, which runs the key exchange, then authentication,
 * then starts the reader thread. The client, its sessions and its channel streams are all given
 * the same shared Connection, so its state can outlive the client. Close shuts that connection
 * down for all of them.
 */
#include "client.h"

#include <algorithm>

#include "internal/cipher.h"
#include "internal/connection.h"
#include "internal/userauth.h"

namespace vkt::ssh {
namespace {

// The settings as the transport takes them, or why they cannot work: checked before anything
// goes out, so that a mistake in them never shows as a failure of the server.
Result<TransportConfig> CheckConfig(const std::string& address, const ClientConfig& config) {
  if (!config.hostKeyCallback) return MakeError("ssh: no host key callback configured");
  AlgorithmConfig algorithms = config.algorithms.WithDefaults();
  // MACs matter only to ciphers that do not authenticate by themselves.
  bool macNeeded = std::any_of(algorithms.ciphers.begin(), algorithms.ciphers.end(),
                               [](const std::string& c) { return !LookupCipher(c)->aead; });
  // given is what the caller asked for and known is what WithDefaults left of it. The entries
  // refer to config and algorithms, so algorithms may be moved only after the loop.
  struct List {
    const char* what;
    const std::vector<std::string>& given;
    const std::vector<std::string>& known;
    bool needed;
  } lists[] = {
      {"key exchange method", config.algorithms.kex, algorithms.kex, true},
      {"host key algorithm", config.algorithms.hostKey, algorithms.hostKey, true},
      {"cipher", config.algorithms.ciphers, algorithms.ciphers, true},
      {"MAC", config.algorithms.macs, algorithms.macs, macNeeded},
  };
  for (const auto& l : lists) {
    if (!l.known.empty() || !l.needed) continue;
    std::string names;
    for (const auto& n : l.given) names += (names.empty() ? "" : " ") + n;
    return MakeError(std::string("ssh: no supported ") + l.what + " in [" + names + "]");
  }
  return TransportConfig{address, config.hostKeyCallback, std::move(algorithms),
                         config.clientVersion, config.rekeyBytes};
}

// A direct-tcpip channel (RFC 4254 section 7.2) as a byte stream.
class ChannelStream : public Stream {
 public:
  ChannelStream(std::shared_ptr<Connection> conn, std::shared_ptr<ChannelState> ch)
      : conn_(std::move(conn)), ch_(std::move(ch)) {}
  // Closes this one channel and leaves the connection up. After an explicit Close, CloseChannel is
  // called a second time from here.
  ~ChannelStream() override { Close(); }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    return conn_->ReadData(*ch_, ChannelState::kStdout, buf);
  }
  bool Ready(std::chrono::milliseconds within) override {
    return ch_->Readable(ChannelState::kStdout, within);
  }
  Status Write(ByteView data, bool wait) override { return conn_->WriteData(*ch_, data, wait); }
  void Close() override { conn_->CloseChannel(*ch_); }
  void CloseWrite() override { conn_->SendEof(*ch_); }

 private:
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<ChannelState> ch_;
};

}  // namespace

Result<std::unique_ptr<Client>> Client::NewClientConn(std::unique_ptr<Stream> stream,
                                                      const std::string& address,
                                                      const ClientConfig& config) {
  auto tc = CheckConfig(address, config);
  if (!tc) return tc.error();
  auto conn = std::make_shared<Connection>(std::move(stream), std::move(*tc));
  if (auto st = conn->transport().Handshake(); !st)
    return Wrap("ssh: handshake failed: ", st.error());
  if (auto st = Authenticate(conn->transport(), config); !st)
    return Wrap("ssh: handshake failed: ", st.error());
  // Started last, because Handshake and Authenticate work on the transport directly and a running
  // reader would take the packets they wait for.
  conn->StartReader();
  return std::unique_ptr<Client>(new Client(std::move(conn)));
}

Result<std::unique_ptr<Client>> Client::Dial(const std::string& address,
                                             const ClientConfig& config) {
  // NewClientConn repeats this check and uses its result; here it serves to fail before a TCP
  // connection is made.
  if (auto tc = CheckConfig(address, config); !tc) return tc.error();
  auto stream = DialTcp(address);
  if (!stream) return stream.error();
  return NewClientConn(std::move(*stream), address, config);
}

Client::~Client() { Close(); }

void Client::Close() { conn_->Shutdown(); }

std::function<void()> Client::LinkBreaker() const {
  // Captures the shared connection and not this, so the function stays valid once the client is
  // gone.
  return [conn = conn_] { conn->transport().Close(); };
}

Error Client::LostReason() const {
  Error reason = conn_->LostReason();
  // An empty message means the connection is still running and must go back unchanged: with the
  // prefix added, callers would take it for lost.
  if (reason.message.empty() || !conn_->transport().RekeyFailed()) return reason;
  return Wrap("ssh: re-key failed: ", reason);
}

Error Client::Wait() const {
  conn_->WaitLost();
  return LostReason();
}

Negotiated Client::Negotiated() const { return conn_->transport().LastNegotiated(); }
int Client::KeyExchanges() const { return conn_->transport().KeyExchanges(); }

Result<std::unique_ptr<Session>> Client::NewSession() {
  auto ch = conn_->OpenChannel("session", {});
  if (!ch) return ch.error();
  return std::unique_ptr<Session>(new Session(conn_, std::move(*ch)));
}

Result<std::unique_ptr<Stream>> Client::OpenDirectTcpip(const std::string& host, uint16_t port) {
  Writer extra;
  // Target host and port come first, then the originator's address and port. Ports are 32-bit
  // fields on the wire, hence U32 for a 16-bit value.
  extra.String(host).U32(port).String("0.0.0.0").U32(0);
  auto ch = conn_->OpenChannel("direct-tcpip", extra.bytes());
  if (!ch) return ch.error();
  return std::unique_ptr<Stream>(new ChannelStream(conn_, std::move(*ch)));
}

}  // namespace vkt::ssh
