#include "net/loopback_server.h"

#include <httplib.h>

#include <cerrno>

#include "common/file.h"

#include "net/url.h"

namespace vkt::net {

LoopbackServer::LoopbackServer(int port) : port_(port), server_(std::make_unique<httplib::Server>()) {
  // An idle browser connection would otherwise hold the shutdown for the library's default of
  // five seconds.
  server_->set_keep_alive_timeout(1);
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    HttpRequest request{req.method, req.path, {}};
    const size_t mark = req.target.find('?');
    if (mark != std::string::npos) request.query = ParseQuery(std::string_view(req.target).substr(mark + 1));
    HttpResponse response;
    const auto route = routes_.find(request.path);
    if (route == routes_.end()) {
      response.status = 404;
      response.contentType = "text/plain; charset=utf-8";
      response.body = "404 page not found\n";
    } else {
      route->second(response, request);
    }
    res.status = response.status;
    if (!response.location.empty()) res.set_header("Location", response.location);
    if (!response.body.empty() || !response.contentType.empty()) {
      res.set_content(response.body, response.contentType.c_str());
    }
    return httplib::Server::HandlerResponse::Handled;
  });
}

LoopbackServer::~LoopbackServer() = default;

void LoopbackServer::Route(std::string path, RouteHandler handler) {
  routes_[std::move(path)] = std::move(handler);
}

Status LoopbackServer::Listen() {
  errno = 0;
  if (!server_->bind_to_port("127.0.0.1", port_)) {
    const int err = errno;
    return MakeError("listen tcp 127.0.0.1:" + std::to_string(port_) + ": " +
                     (err ? common::ErrnoText(err) : std::string("cannot bind")));
  }
  listening_ = true;
  return {};
}

void LoopbackServer::Serve() {
  if (!listening_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    serving_ = true;
  }
  (void)server_->listen_after_bind();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    serving_ = false;
  }
  served_.notify_all();
}

Status LoopbackServer::Shutdown(std::chrono::seconds grace) {
  server_->stop();
  std::unique_lock<std::mutex> lock(mutex_);
  if (!served_.wait_for(lock, grace, [this] { return !serving_; })) {
    return MakeError("connections still open after " + std::to_string(grace.count()) + "s");
  }
  return {};
}

}  // namespace vkt::net
