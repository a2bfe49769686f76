#pragma once
// SSH client: connections, sessions and direct-tcpip channels over the transport.
//
// Typical use (errors are values; every object closes what it owns when destroyed):
//
//   vkt::ssh::ClientConfig config;
//   config.user = "alice";
//   config.signers = {certSigner};                  // public-key auth, certificates included
//   config.hostKeyCallback = checker;               // called in every key exchange
//   config.bannerCallback = ShowBanner;             // text before authentication
//
//   // Direct:
//   auto client = vkt::ssh::Client::Dial("host:22", config);      // TCP + handshake + auth
//   // Through a jump host: a direct-tcpip channel is the byte stream of the second connection,
//   // whose handshake is end to end with the target.
//   auto proxy = vkt::ssh::Client::Dial("proxy:4020", config);
//   auto tunnel = (*proxy)->OpenDirectTcpip("target", 4022);      // originator 0.0.0.0 port 0
//   auto target = vkt::ssh::Client::NewClientConn(std::move(*tunnel), "target:4022", config);
//
//   auto session = (*client)->NewSession();
//   (*session)->SetStdin(readInput);      // an InputSource; its end of input becomes EOF
//   (*session)->SetStdout(writeOutput);   // OutputSinks; unset ones are discarded
//   (*session)->SetStderr(writeErrors);
//   (*session)->RequestPty("xterm-256color", rows, cols, {{53, 1}, {128, 14400}, {129, 14400}});
//   (*session)->Shell();                                           // or Exec("command")
//   auto exit = (*session)->Wait();                                // remote end + output drained
//
// Threads: each connection has one reader thread that dispatches incoming packets (and runs
// re-keys, so the host-key callback may be called on it); writes from any thread are serialised.
// Once a session starts, one thread copies each connected stream. Dial and NewClientConn fail
// with "ssh: handshake failed: " followed by the reason (for example the host-key callback's
// refusal text). The settings are checked first, before any connection: a missing host-key
// callback, or an algorithm list that names nothing the engine implements, is an error; other
// unknown algorithm names are left out. There is no time limit of our own on connects or
// handshakes.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/result.h"
#include "config.h"
#include "session.h"
#include "stream.h"

namespace vkt::ssh {

class Connection;

class Client {
 public:
  // TCP connect to "host:port", then handshake and authentication.
  static Result<std::unique_ptr<Client>> Dial(const std::string& address,
                                              const ClientConfig& config);
  // Handshake and authentication over an existing stream; `address` is what the host-key
  // callback sees.
  static Result<std::unique_ptr<Client>> NewClientConn(std::unique_ptr<Stream> stream,
                                                       const std::string& address,
                                                       const ClientConfig& config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<std::unique_ptr<Session>> NewSession();
  // A "direct-tcpip" channel to host:port (originator 0.0.0.0 port 0) as a byte stream; its
  // CloseWrite sends EOF. A refusal fails with "ssh: rejected: " and the server's reason.
  Result<std::unique_ptr<Stream>> OpenDirectTcpip(const std::string& host, uint16_t port);
  // Closes the connection and every channel on it.
  void Close();
  // A function that cuts the connection's byte stream at once and waits for nothing: every wait
  // on this connection fails, and so, once their readers notice, does every wait on connections
  // that run over its channels. The way out when a peer holds everything up (a key exchange it
  // never finishes). Safe from any thread, also while or after the client is destroyed (it
  // keeps the connection's state, not its threads); Close and the destructor follow as usual.
  std::function<void()> LinkBreaker() const;

  // Why the connection ended; an empty message while it runs. The reason of a failed re-key is
  // preceded by "ssh: re-key failed: ". A connection that runs over a channel of this one sees
  // only the end of its stream: this is where the cause is.
  Error LostReason() const;
  // Blocks until the connection ends (the server's end, a failure, the link breaker); why, as
  // LostReason gives it.
  Error Wait() const;

  // What the latest key exchange chose, and how many have run (re-keys included).
  ssh::Negotiated Negotiated() const;
  int KeyExchanges() const;

 private:
  explicit Client(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  std::shared_ptr<Connection> conn_;
};

}  // namespace vkt::ssh
