#include "net/loopback_server.h"

#include <httplib.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/error_text.h"

#include "net/url.h"

namespace vkt::net {

// What the library's threads use. A worker stuck on a connection past the shutdown grace may
// get its request through after Serve has returned, when the handlers' owners are gone: by
// then the routes are closed.
struct LoopbackServer::Shared {
  std::map<std::string, RouteHandler> routes;
  std::shared_mutex routesMu;  // shared while a route runs; taken alone to close them
  bool closed = false;

  std::mutex mu;
  std::condition_variable changed;
  bool serving = false;  // the accept loop has not returned yet
  bool givenUp = false;  // the shutdown grace ran out

  HttpResponse Answer(const HttpRequest& request) {
    HttpResponse response;
    std::shared_lock lock(routesMu);
    const auto route = routes.find(request.path);
    if (closed) {
      response.status = 503;
    } else if (route == routes.end()) {
      response.status = 404;
      response.contentType = "text/plain; charset=utf-8";
      response.body = "404 page not found\n";
    } else {
      route->second(response, request);
    }
    return response;
  }
};

namespace {

// Keeps a server left to connections that outlived the shutdown grace: never freed, as its
// threads may run up to the end of the process, but still reachable, so not a leak.
void Abandon(std::unique_ptr<httplib::Server> server) {
  static std::mutex mu;
  static auto* servers = new std::vector<httplib::Server*>;
  std::lock_guard lock(mu);
  servers->push_back(server.release());
}

}  // namespace

LoopbackServer::LoopbackServer(int port)
    : port_(port), shared_(std::make_shared<Shared>()), server_(std::make_unique<httplib::Server>()) {
  // An idle browser connection would otherwise hold the shutdown for the library's default of
  // five seconds.
  server_->set_keep_alive_timeout(1);
  server_->set_pre_routing_handler([shared = shared_](const httplib::Request& req, httplib::Response& res) {
    HttpRequest request{req.method, req.path, {}};
    const size_t mark = req.target.find('?');
    if (mark != std::string::npos) request.query = ParseQuery(std::string_view(req.target).substr(mark + 1));
    const HttpResponse response = shared->Answer(request);
    res.status = response.status;
    if (!response.location.empty()) res.set_header("Location", response.location);
    if (!response.body.empty() || !response.contentType.empty()) {
      res.set_content(response.body, response.contentType.c_str());
    }
    return httplib::Server::HandlerResponse::Handled;
  });
}

LoopbackServer::~LoopbackServer() {
  if (listener_.joinable()) listener_.join();
}

void LoopbackServer::Route(std::string path, RouteHandler handler) {
  shared_->routes[std::move(path)] = std::move(handler);
}

Status LoopbackServer::Listen() {
  errno = 0;
  if (!server_->bind_to_port("127.0.0.1", port_)) {
    const int err = errno;
    return MakeError("listen tcp 127.0.0.1:" + std::to_string(port_) + ": " +
                     (err ? platform::ErrnoText(err) : std::string("cannot bind")));
  }
  listening_ = true;
  return {};
}

void LoopbackServer::Serve() {
  if (!listening_) return;
  std::unique_lock lock(shared_->mu);
  shared_->serving = true;
  // The accept loop ends by joining the workers, which a stuck connection can hold without end;
  // it runs on a thread of its own so that the caller need not wait for that.
  listener_ = std::thread([shared = shared_, server = server_.get()] {
    (void)server->listen_after_bind();
    std::lock_guard done(shared->mu);
    shared->serving = false;
    shared->changed.notify_all();
  });
  shared_->changed.wait(lock, [this] { return !shared_->serving || shared_->givenUp; });
}

Status LoopbackServer::Shutdown(std::chrono::seconds grace) {
  server_->stop();
  std::unique_lock lock(shared_->mu);
  if (shared_->changed.wait_for(lock, grace, [this] { return !shared_->serving; })) return {};
  {
    std::unique_lock closing(shared_->routesMu);
    shared_->closed = true;
  }
  shared_->givenUp = true;
  // The accept loop keeps the server, and its thread, until the process ends.
  listener_.detach();
  Abandon(std::move(server_));
  shared_->changed.notify_all();
  return MakeError("connections still open after " + std::to_string(grace.count()) + "s");
}

}  // namespace vkt::net
