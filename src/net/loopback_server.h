#pragma once
// A plain-HTTP server on 127.0.0.1 with exact-path routes that answer every request method,
// served until another thread stops it. A thin layer over cpp-httplib.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ssh/result.h"

namespace httplib {
class Server;
}

namespace vkt::net {

struct HttpRequest {
  std::string method;
  std::string path;                                         // decoded, without the query
  std::vector<std::pair<std::string, std::string>> query;  // decoded pairs, in order
};

struct HttpResponse {
  int status = 200;
  std::string location;     // sent as the Location header when not empty
  std::string contentType;  // sent with the body
  std::string body;

  void Redirect(std::string url, int redirectStatus = 302) {
    status = redirectStatus;
    location = std::move(url);
  }
};

using RouteHandler = std::function<void(HttpResponse&, const HttpRequest&)>;

class LoopbackServer {
 public:
  explicit LoopbackServer(int port);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Routes `path` exactly, for every method. Any other path is answered with 404. Routes are
  // set before Serve.
  void Route(std::string path, RouteHandler handler);

  // Binds 127.0.0.1 at the port and starts listening: from here on, connections wait in the
  // backlog until Serve takes them.
  Status Listen();

  // Serves, connections on the library's worker threads, until Shutdown has stopped the server
  // or given up on its connections. Returns at once when not listening.
  void Serve();

  // Stops listening at once, then waits up to `grace` for the open connections to finish. When
  // the time runs out the server is left to its connections, which get no route called any more,
  // Serve returns all the same, and the result is an error.
  Status Shutdown(std::chrono::seconds grace);

 private:
  struct Shared;

  int port_;
  std::shared_ptr<Shared> shared_;  // with the library's threads, which may outlive us
  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;            // runs the library's accept loop
  bool listening_ = false;
};

}  // namespace vkt::net
