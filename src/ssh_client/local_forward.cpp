#include "ssh_client/local_forward.h"

#include <optional>

#include "base/host_port.h"
#include "common/log.h"

namespace vkt::ssh_client {
namespace {

using common::Level;
using common::LogLine;

constexpr size_t kCopyChunk = 64 * 1024;
constexpr char kLoopback[] = "127.0.0.1";
constexpr char kEveryInterface[] = "0.0.0.0";

// The fields between colons; an address in square brackets keeps its own colons, without the
// brackets. Nothing for a bracket out of place.
std::optional<std::vector<std::string>> SplitFields(std::string_view text) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') {
      fields.emplace_back();
    } else if (c == '[' && fields.back().empty()) {
      const size_t close = text.find(']', i);
      if (close == std::string_view::npos || (close + 1 < text.size() && text[close + 1] != ':'))
        return std::nullopt;
      fields.back() = std::string(text.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '[' || c == ']') {
      return std::nullopt;
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

std::string HostText(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

}  // namespace

std::string ForwardSpec::Text() const {
  return HostText(bindAddress) + ":" + std::to_string(port) + " -> " + HostText(host) + ":" +
         std::to_string(hostPort);
}

Result<ForwardSpec> ParseForwardSpec(std::string_view text) {
  const Error bad = MakeError("bad local forwarding specification '" + std::string(text) + "'");
  auto fields = SplitFields(text);
  if (!fields || fields->size() < 3 || fields->size() > 4) return bad;
  if (fields->size() == 3) fields->insert(fields->begin(), kLoopback);
  const std::string& bind = (*fields)[0];
  auto port = base::ParsePort((*fields)[1]);
  auto hostPort = base::ParsePort((*fields)[3]);
  if (!port || !hostPort || *port == 0 || *hostPort == 0 || (*fields)[2].empty()) return bad;
  return ForwardSpec{bind.empty() || bind == "*" ? kEveryInterface : bind, *port, (*fields)[2],
                     *hostPort};
}

// One forwarded connection. The thread that opens its channel carries local to remote, and a
// second one remote to local; the first joins the second and then marks the link finished.
struct LocalForwarder::Link {
  explicit Link(std::unique_ptr<platform::TcpConnection> c) : local(std::move(c)) {}
  std::unique_ptr<platform::TcpConnection> local;
  std::thread carrier;
  std::mutex mu;
  std::unique_ptr<ssh::Stream> remote;  // once the channel is open
  bool opening = true;
  bool stopped = false;   // the forwarder is ending: whatever opens now is closed at once
  bool finished = false;  // the carrier is done and may be joined at once
};

namespace {

// Local to remote; the local end of input becomes the channel's EOF.
void CopyUp(platform::TcpConnection& local, ssh::Stream& remote) {
  std::vector<uint8_t> buf(kCopyChunk);
  for (;;) {
    auto n = local.Read(buf);
    if (!n) {
      remote.Close();
      return;
    }
    if (*n == 0) {
      remote.CloseWrite();
      return;
    }
    if (!remote.Write(ssh::ByteView(buf.data(), *n), /*wait=*/true)) {
      local.Shutdown();
      return;
    }
  }
}

// Remote to local; the channel's end becomes the end of the local connection's input.
void CopyDown(platform::TcpConnection& local, ssh::Stream& remote) {
  std::vector<uint8_t> buf(kCopyChunk);
  for (;;) {
    auto n = remote.Read(buf);
    if (!n || *n == 0) {
      local.ShutdownWrite();
      return;
    }
    if (!local.Write(std::span<const uint8_t>(buf.data(), *n))) {
      remote.Close();
      local.Shutdown();
      return;
    }
  }
}

}  // namespace

Result<std::unique_ptr<LocalForwarder>> LocalForwarder::Start(
    ssh::Client& client, const std::vector<ForwardSpec>& specs) {
  std::unique_ptr<LocalForwarder> forwarder(new LocalForwarder(client));
  for (const auto& spec : specs) {
    auto listener = platform::TcpListener::Listen(spec.bindAddress, spec.port);
    // The destructor closes those already listening.
    if (!listener) return Wrap("cannot forward " + spec.Text() + ": ", listener.error());
    forwarder->listening_.push_back(Listening{spec, std::move(*listener), {}});
  }
  for (auto& l : forwarder->listening_) {
    l.accepting = std::thread([f = forwarder.get(), &l] { f->Accept(l); });
  }
  return forwarder;
}

LocalForwarder::~LocalForwarder() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  for (auto& l : listening_) {
    l.listener->Close();
    if (l.accepting.joinable()) l.accepting.join();
  }
  bool opening = false;
  for (auto& link : links_) {
    std::lock_guard lock(link->mu);
    link->stopped = true;
    link->local->Shutdown();
    if (link->remote) link->remote->Close();
    opening = opening || link->opening;
  }
  if (opening) client_.LinkBreaker()();
  for (auto& link : links_) link->carrier.join();
}

void LocalForwarder::Accept(Listening& l) {
  for (;;) {
    auto conn = l.listener->Accept();
    if (!conn) {
      std::lock_guard lock(mu_);
      if (!stopping_)
        LogLine(Level::Error, "local forwarding " + l.spec.Text() + ":", conn.error());
      return;
    }
    Reap();
    auto link = std::make_shared<Link>(std::move(*conn));
    std::lock_guard lock(mu_);
    if (stopping_) return;
    links_.push_back(link);
    link->carrier = std::thread([this, link, &spec = l.spec] { Carry(link, spec); });
  }
}

void LocalForwarder::Carry(const std::shared_ptr<Link>& link, const ForwardSpec& spec) {
  auto remote = client_.OpenDirectTcpip(spec.host, spec.hostPort);
  ssh::Stream* channel = nullptr;
  {
    std::lock_guard lock(link->mu);
    link->opening = false;
    if (remote) {
      link->remote = std::move(*remote);
      channel = link->remote.get();
      if (link->stopped) channel->Close();
    }
  }
  if (!remote) {
    LogLine(Level::Error, "local forwarding " + spec.Text() + " failed:", remote.error());
  } else {
    std::thread down([&] { CopyDown(*link->local, *channel); });
    CopyUp(*link->local, *channel);
    down.join();
    channel->Close();
  }
  link->local->Shutdown();
  std::lock_guard lock(link->mu);
  link->finished = true;
}

// Joins the carriers that are done and lets their links go.
void LocalForwarder::Reap() {
  std::lock_guard lock(mu_);
  links_.remove_if([](const std::shared_ptr<Link>& link) {
    {
      std::lock_guard linkLock(link->mu);
      if (!link->finished) return false;
    }
    link->carrier.join();
    return true;
  });
}

}  // namespace vkt::ssh_client
