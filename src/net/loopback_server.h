#pragma once
// A plain-HTTP server on 127.0.0.1 with exact-path routes that answer every request method,
// served until another thread stops it. A thin layer over GNU libmicrohttpd, which bounds what
// one connection may hold (the whole request head, not each line) and serves every connection
// on a thread of its own, so that neither a large head nor a slow client can take the server
// from the browser; HeadGuard (head_guard.h) keeps a crowd of slow clients from it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vkt::net {

struct HttpRequest {
  std::string method;
  std::string path;                                          // decoded, without the query
  std::vector<std::pair<std::string, std::string>> query;    // decoded pairs, in order
  std::vector<std::pair<std::string, std::string>> cookies;  // name and value, in order
};

struct HttpResponse {
  int status = 200;
  std::string location;     // sent as the Location header when not empty
  std::string contentType;  // sent with the body
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // more header lines, in order

  void Redirect(std::string url, int redirectStatus = 302) {
    status = redirectStatus;
    location = std::move(url);
  }
};

using RouteHandler = std::function<void(HttpResponse&, const HttpRequest&)>;

// What one connection may send before its request is answered: a head of up to 1 MiB, split
// into lines however the client likes, fits; a longer one is answered with 431.
inline constexpr size_t kMaxRequestHead = size_t{1} << 20;

class LoopbackServer {
 public:
  explicit LoopbackServer(int port);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Routes `path` exactly, for every method. Any other path is answered with 404. Routes are
  // set before Listen.
  void Route(std::string path, RouteHandler handler);

  // Binds 127.0.0.1 at the port and serves from here on. Only requests whose Host names this
  // server (127.0.0.1 or localhost with its port) reach a route; others get 421, so that a web
  // page under another name that resolves to 127.0.0.1 cannot use the routes. A connection from
  // a process of another user is closed at once, where the system tells the user of a loopback
  // connection (platform::LoopbackPeerIsOwnUser).
  Status Listen();

  // Waits until Shutdown has stopped the server. Returns at once when not listening.
  void Serve();

  // Stops listening at once, then waits up to `grace` for the requests in progress to be
  // answered; idle and unfinished connections are closed then. When the time runs out the
  // result is an error; the server stops all the same.
  Status Shutdown(std::chrono::seconds grace);

  // Requests begun (their request line read) and not yet answered.
  int RequestsInProgress() const;

 private:
  struct State;  // shared with the library's connection threads

  int port_;
  std::unique_ptr<State> state_;
};

}  // namespace vkt::net
