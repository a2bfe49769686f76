#pragma once
// SSH client: connections, sessions and direct-tcpip channels over the transport.
//
// Typical use (errors are values; every object closes what it owns when destroyed):
//
//   vkt::ssh::ClientConfig config;
//   config.user = "alice";
//   config.signers = {certSigner};                  // public-key auth, certificates included
//   config.hostKeyCallback = checker;               // called in every key exchange
//   config.bannerCallback = [](const std::string& text) { fwrite(text.data(), 1, text.size(), stderr); };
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
// refusal text). There is no time limit of our own on connects or handshakes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "keys.h"
#include "result.h"
#include "stream.h"
#include "transport.h"

namespace vkt::ssh {

// Receives a server's banner text exactly as sent.
using BannerCallback = std::function<void(const std::string& message)>;

struct ClientConfig {
  std::string user;
  // Public-key authentication, tried in order. A signer whose public key is a certificate
  // presents the certificate.
  std::vector<std::shared_ptr<const Signer>> signers;
  HostKeyCallback hostKeyCallback;  // required
  BannerCallback bannerCallback;    // optional
  AlgorithmConfig algorithms;       // empty lists: the defaults, fastest first
  std::string clientVersion;        // empty: the engine's identification string
  uint64_t rekeyBytes = 0;          // 0: the RFC 4344 amount for the negotiated cipher
};

// Reads standard input for a session: returns the bytes read, 0 at end of input.
using InputSource = std::function<Result<size_t>(std::span<uint8_t>)>;
// Takes a session's output.
using OutputSink = std::function<Status(ByteView)>;

// Terminal modes for a pseudo-terminal request: opcode and value (RFC 4254 section 8).
using TerminalModes = std::vector<std::pair<uint8_t, uint32_t>>;

// How a remote command ended. Exactly one of status and signal is set, or neither when the
// server closed the channel without saying.
struct ExitInfo {
  std::optional<uint32_t> status;
  std::string signal;  // e.g. "TERM"
  bool coreDumped = false;
  std::string message;
};

class Connection;
class Channel;

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Pixel sizes are sent as eight times the columns and rows.
  Status RequestPty(const std::string& term, uint32_t rows, uint32_t cols, const TerminalModes& modes);
  // Wire the streams before Shell or Exec; unset outputs are discarded, an unset input sends
  // end of data at once.
  void SetStdin(InputSource source);
  void SetStdout(OutputSink sink);
  void SetStderr(OutputSink sink);
  Status Shell();
  Status Exec(const std::string& command);
  // Blocks until the server closed the channel and the outputs are drained. The thread copying
  // standard input is not waited for. Fails with the connection's reason for ending when it
  // ended first.
  Result<ExitInfo> Wait();
  void Close();
  // Makes a request waiting for the server's reply (RequestPty, Shell, Exec), and any later one,
  // fail with `reason`: the way out when the server does not answer. Safe from any thread.
  void Interrupt(const std::string& reason);

 private:
  friend class Client;
  Session(std::shared_ptr<Connection> conn, std::shared_ptr<Channel> ch);
  Status Start(const std::string& request, const std::string& arg, bool withArg);

  std::shared_ptr<Connection> conn_;
  std::shared_ptr<Channel> ch_;
  InputSource stdin_;
  OutputSink stdout_, stderr_;
  struct Copiers;
  std::unique_ptr<Copiers> copiers_;
};

class Client {
 public:
  // TCP connect to "host:port", then handshake and authentication.
  static Result<std::unique_ptr<Client>> Dial(const std::string& address, const ClientConfig& config);
  // Handshake and authentication over an existing stream; `address` is what the host-key
  // callback sees.
  static Result<std::unique_ptr<Client>> NewClientConn(std::unique_ptr<Stream> stream, const std::string& address,
                                                       const ClientConfig& config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<std::unique_ptr<Session>> NewSession();
  // A "direct-tcpip" channel to host:port (originator 0.0.0.0 port 0) as a byte stream.
  Result<std::unique_ptr<Stream>> OpenDirectTcpip(const std::string& host, uint16_t port);
  // Closes the connection and every channel on it.
  void Close();
  // A function that cuts the connection's byte stream at once and waits for nothing: every wait
  // on this connection fails, and so, once their readers notice, does every wait on connections
  // that run over its channels. The way out when a peer holds everything up (a key exchange it
  // never finishes). Safe from any thread, also while or after the client is destroyed (it
  // keeps the connection's state, not its threads); Close and the destructor follow as usual.
  std::function<void()> LinkBreaker() const;

  // What the latest key exchange chose, and how many have run (re-keys included).
  Transport::Negotiated Negotiated() const;
  int KeyExchanges() const;

 private:
  explicit Client(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  std::shared_ptr<Connection> conn_;
};

}  // namespace vkt::ssh
