#include "net/loopback_server.h"

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>

#include "base/wiped.h"
#include "net/head_guard.h"
#include "net/url.h"
#include "net/web_libraries.h"
#include "platform/error_text.h"
#include "platform/socket.h"

namespace vkt::net {

namespace {

// The library keeps the request head and its own bookkeeping of each header line in one pool per
// connection; twice the head's limit leaves room for the bookkeeping of a head cut into short
// lines and for the answer. Pages that are never written stay untouched, so a small request
// costs little.
constexpr size_t kConnectionMemory = 2 * kMaxRequestHead + 64 * 1024;
// One thread each: a browser needs a handful. When all are taken, a new connection takes the
// place of the oldest one that has not sent a whole head (see HeadGuard).
constexpr unsigned kMaxConnections = 128;
// The library's own bound, above ours: connections whose place was taken close on their own
// threads, a moment later.
constexpr unsigned kLibraryConnections = 4 * kMaxConnections;
// A connection that sends nothing for this long, in a request or between two, is closed.
constexpr unsigned kIdleSeconds = 10;
// Each request's whole head must arrive within this time of the connection or of the previous
// answer, however it trickles in; a browser sends it at once.
constexpr std::chrono::seconds kHeadTime{5};

constexpr char kTextType[] = "text/plain; charset=utf-8";

// The library's functions: everything here runs after Listen loaded it.
const Microhttpd& Lib() { return **LoadMicrohttpd(); }

// Whether the Host header names this server: 127.0.0.1 or localhost (in any case) with its port.
// Any other name is how a page under a rebound DNS name would arrive.
bool NamesUs(const char* host, int port) {
  if (host == nullptr) return false;
  const std::string text(host);
  const std::string suffix = ":" + std::to_string(port);
  if (text.size() <= suffix.size() ||
      text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  std::string name = text.substr(0, text.size() - suffix.size());
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return name == "127.0.0.1" || name == "localhost";
}

// The library's pool for a connection holds more than the limit (see kConnectionMemory), so a head
// between the limit and what fits there arrives whole and is refused here.
size_t HeadSize(MHD_Connection* c) {
  const MHD_ConnectionInfo* info =
      Lib().MHD_get_connection_info(c, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
  return info ? info->header_size : 0;
}

MHD_Result Send(MHD_Connection* c, const HttpResponse& answer) {
  MHD_Response* response = Lib().MHD_create_response_from_buffer(
      answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  bool ok = true;
  if (!answer.location.empty())
    ok = Lib().MHD_add_response_header(response, "Location", answer.location.c_str());
  for (const auto& [name, value] : answer.headers) {
    ok = ok && Lib().MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  if (ok && !answer.contentType.empty()) {
    ok = Lib().MHD_add_response_header(response, "Content-Type", answer.contentType.c_str());
  }
  const MHD_Result queued =
      ok ? Lib().MHD_queue_response(c, static_cast<unsigned>(answer.status), response) : MHD_NO;
  Lib().MHD_destroy_response(response);
  return queued;
}

MHD_Result AddCookie(void* list, MHD_ValueKind, const char* name, const char* value) {
  static_cast<std::vector<std::pair<std::string, std::string>>*>(list)->emplace_back(
      name, value ? value : "");
  return MHD_YES;
}

HttpResponse TextAnswer(int status, const char* text) {
  HttpResponse answer;
  answer.status = status;
  answer.contentType = kTextType;
  answer.body = text;
  return answer;
}

}  // namespace

struct LoopbackServer::State {
  int port = 0;
  std::map<std::string, RouteHandler> routes;  // read-only once listening
  MHD_Daemon* daemon = nullptr;

  HeadGuard guard{kMaxConnections, kHeadTime};

  std::mutex mu;
  std::condition_variable changed;
  int busy = 0;           // connections with a request begun and not yet answered
  bool stopping = false;  // no new connection is taken
  bool stopped = false;   // the daemon and all its threads are gone

  // One per connection, made and freed by the library's connection notices.
  struct Connection {
    std::string target;  // the raw request target of the request in progress
    bool busy = false;
    HeadGuard::Entry* guarded = nullptr;
  };

  void SetBusy(Connection* conn, bool busy) {
    std::lock_guard lock(mu);
    if (conn->busy == busy) return;
    conn->busy = busy;
    busy ? ++this->busy : --this->busy;
    changed.notify_all();
  }

  static Connection* Of(MHD_Connection* c) {
    const MHD_ConnectionInfo* info =
        Lib().MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Connection*>(info->socket_context) : nullptr;
  }

  // The library closes the socket after the notice of its end.
  static void ConnectionNotice(void* self, MHD_Connection* c, void** socketState,
                               MHD_ConnectionNotificationCode code) {
    auto* state = static_cast<State*>(self);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* conn = new Connection;
      const MHD_ConnectionInfo* info =
          Lib().MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (info)
        conn->guarded = state->guard.Opened(static_cast<platform::NativeSocket>(info->connect_fd));
      *socketState = conn;
      return;
    }
    auto* conn = static_cast<Connection*>(*socketState);
    if (conn == nullptr) return;
    state->SetBusy(conn, false);
    if (conn->guarded) state->guard.Closed(conn->guarded);
    delete conn;
    *socketState = nullptr;
  }

  static MHD_Result AcceptPolicy(void* self, const sockaddr* peer, socklen_t peerSize) {
    auto* state = static_cast<State*>(self);
    {
      std::lock_guard lock(state->mu);
      if (state->stopping) return MHD_NO;
    }
    if (!platform::LoopbackPeerIsOwnUser(state->port, peer, peerSize)) return MHD_NO;
    return state->guard.MakeRoom() ? MHD_YES : MHD_NO;
  }

  // Called once the request line is in: the request counts as begun from here on.
  static void* RequestLine(void* self, const char* uri, MHD_Connection* c) {
    if (Connection* conn = Of(c)) {
      conn->target = uri;
      static_cast<State*>(self)->SetBusy(conn, true);
    }
    return nullptr;
  }

  static void RequestDone(void* self, MHD_Connection* c, void**, MHD_RequestTerminationCode) {
    auto* state = static_cast<State*>(self);
    if (Connection* conn = Of(c)) {
      state->SetBusy(conn, false);
      if (conn->guarded) state->guard.Answered(conn->guarded);
    }
  }

  // Called once the head is complete; the answer goes at once and any body is not read.
  static MHD_Result Access(void* self, MHD_Connection* c, const char* url, const char* method,
                           const char*, const char*, size_t*, void**) {
    auto* state = static_cast<State*>(self);
    Connection* conn = Of(c);
    if (conn && conn->guarded) state->guard.HeadWhole(conn->guarded);
    if (HeadSize(c) > kMaxRequestHead) {
      return Send(c, TextAnswer(MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE,
                                "431 request header fields too large\n"));
    }
    if (!NamesUs(Lib().MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST),
                 state->port)) {
      return Send(c, TextAnswer(MHD_HTTP_MISDIRECTED_REQUEST, "421 misdirected request\n"));
    }
    HttpRequest request{method, url, {}, {}};
    Lib().MHD_get_connection_values(c, MHD_COOKIE_KIND, &AddCookie, &request.cookies);
    if (conn) {
      const size_t mark = conn->target.find('?');
      if (mark != std::string::npos)
        request.query = ParseQuery(std::string_view(conn->target).substr(mark + 1));
    }
    const auto route = state->routes.find(request.path);
    HttpResponse response = TextAnswer(MHD_HTTP_NOT_FOUND, "404 page not found\n");
    if (route != state->routes.end()) {
      response = HttpResponse{};
      route->second(response, request);
    }
    // The query may carry the login's token: our copies of it end here.
    if (conn) Wipe(conn->target);
    for (auto& [key, value] : request.query) Wipe(value);
    return Send(c, response);
  }
};

LoopbackServer::LoopbackServer(int port) : port_(port), state_(std::make_unique<State>()) {
  state_->port = port;
}

LoopbackServer::~LoopbackServer() {
  if (state_->daemon != nullptr) Lib().MHD_stop_daemon(state_->daemon);
}

void LoopbackServer::Route(std::string path, RouteHandler handler) {
  state_->routes[std::move(path)] = std::move(handler);
}

Status LoopbackServer::Listen() {
  const platform::SocketAddress addr = platform::LoopbackAddress(port_);
  State* state = state_.get();
  if (auto loaded = LoadMicrohttpd(); !loaded) return loaded.error();
  errno = 0;
  state->daemon = Lib().MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_USE_ITC,
      0, &State::AcceptPolicy, state, &State::Access, state, MHD_OPTION_SOCK_ADDR,
      reinterpret_cast<const sockaddr*>(addr.bytes), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      kConnectionMemory, MHD_OPTION_CONNECTION_LIMIT, kLibraryConnections,
      MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_NOTIFY_CONNECTION,
      &State::ConnectionNotice, state, MHD_OPTION_URI_LOG_CALLBACK, &State::RequestLine, state,
      MHD_OPTION_NOTIFY_COMPLETED, &State::RequestDone, state, MHD_OPTION_END);
  if (state->daemon == nullptr) {
    const int err = errno;
    return MakeError("listen tcp 127.0.0.1:" + std::to_string(port_) + ": " +
                     (err ? platform::ErrnoText(err) : std::string("cannot bind")));
  }
  return {};
}

void LoopbackServer::Serve() {
  std::unique_lock lock(state_->mu);
  state_->changed.wait(lock, [this] { return state_->stopped || state_->daemon == nullptr; });
}

int LoopbackServer::RequestsInProgress() const {
  std::lock_guard lock(state_->mu);
  return state_->busy;
}

Status LoopbackServer::Shutdown(std::chrono::seconds grace) {
  State* state = state_.get();
  bool answered;
  {
    std::unique_lock lock(state->mu);
    state->stopping = true;
    answered = state->changed.wait_for(lock, grace, [state] { return state->busy == 0; });
  }
  // Closes every connection left and joins its thread; the notices it causes take the lock.
  if (state->daemon != nullptr) Lib().MHD_stop_daemon(state->daemon);
  {
    std::lock_guard lock(state->mu);
    state->daemon = nullptr;
    state->stopped = true;
    state->changed.notify_all();
  }
  if (answered) return {};
  return MakeError("connections still open after " + std::to_string(grace.count()) + "s");
}

}  // namespace vkt::net
