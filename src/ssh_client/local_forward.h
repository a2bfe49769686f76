#pragma once
// Local port forwarding (-L): connections accepted on a local port, each carried over a
// "direct-tcpip" channel of the connection to the target host to host:hostport, which the target
// resolves and reaches. Every connection has two threads, one per direction, and holds no more
// than one read's worth of data in each: a slow reader on either side holds the other side up
// (the channel's window, the socket's buffers) instead of filling memory.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "platform/socket.h"
#include "ssh/client.h"

namespace vkt::ssh_client {

struct ForwardSpec {
  std::string bindAddress;  // a name or an address; "127.0.0.1" unless given
  uint16_t port = 0;
  std::string host;
  uint16_t hostPort = 0;
  // "bind:port -> host:hostport", for messages.
  std::string Text() const;
};

// "[bind_address:]port:host:hostport"; an IPv6 address in square brackets; an empty or "*" bind
// address means every interface. Ports are 1 to 65535.
Result<ForwardSpec> ParseForwardSpec(std::string_view text);

// The forwardings of one run, from Start until destroyed. A channel that the server refuses
// closes its local connection; the reason is logged.
class LocalForwarder {
 public:
  // Listens on every port first: one that cannot be bound fails the whole (with the listen's
  // reason), and nothing is left listening.
  static Result<std::unique_ptr<LocalForwarder>> Start(ssh::Client& client,
                                                       const std::vector<ForwardSpec>& specs);
  // Stops listening and ends every forwarded connection. Should the server hold a channel's
  // open unanswered, the connection's link is cut (Client::LinkBreaker) rather than waited on.
  ~LocalForwarder();
  LocalForwarder(const LocalForwarder&) = delete;
  LocalForwarder& operator=(const LocalForwarder&) = delete;

 private:
  struct Link;
  struct Listening {
    ForwardSpec spec;
    std::unique_ptr<platform::TcpListener> listener;
    std::thread accepting;
  };
  explicit LocalForwarder(ssh::Client& client) : client_(client) {}
  void Accept(Listening& l);
  void Carry(const std::shared_ptr<Link>& link, const ForwardSpec& spec);
  void Reap();

  ssh::Client& client_;
  std::list<Listening> listening_;
  std::mutex mu_;
  bool stopping_ = false;
  std::list<std::shared_ptr<Link>> links_;
};

}  // namespace vkt::ssh_client
