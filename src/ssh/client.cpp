#include "client.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace vkt::ssh {
namespace {

// Our receive window and largest data packet per channel. The window is also what a channel may
// hold in memory per stream (see InRing), so it is kept to what a bulk transfer needs to not wait
// for window adjustments on a fast link: credit goes out every quarter of it.
constexpr uint32_t kWindow = 1024 * 1024;
constexpr uint32_t kMaxPacket = 256 * 1024 - 1024;
constexpr size_t kCopyChunk = 64 * 1024;

Error Wrap(const Error& e) { return MakeError("ssh: handshake failed: " + e.message); }

std::string OpenFailureReason(uint32_t code) {
  switch (code) {
    case 1: return "administratively prohibited";
    case 2: return "connect failed";
    case 3: return "unknown channel type";
    case 4: return "resource shortage";
    default: return "unknown reason " + std::to_string(code);
  }
}

}  // namespace

// Received data of one stream until it is read. What we have received but not yet credited back
// to the server counts against the window we grant, so the bytes held never exceed the window and
// a ring of that size never overflows: it is allocated once, on the first data, and a reader can
// take bytes straight out of it while the reader thread fills the free part.
class InRing {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The caller keeps size() + data.size() within kWindow.
  void Put(ByteView data) {
    if (!ring_) ring_ = std::make_unique_for_overwrite<uint8_t[]>(kWindow);
    size_t tail = (head_ + size_) % kWindow;
    size_t first = std::min(data.size(), kWindow - tail);
    std::memcpy(ring_.get() + tail, data.data(), first);
    std::memcpy(ring_.get(), data.data() + first, data.size() - first);
    size_ += data.size();
  }
  // The oldest held bytes that lie in one piece; they stay in place until Drop.
  ByteView Front() const { return ByteView(ring_.get() + head_, std::min<size_t>(size_, kWindow - head_)); }
  void Drop(size_t n) {
    head_ = (head_ + n) % kWindow;
    size_ -= n;
  }

 private:
  std::unique_ptr<uint8_t[]> ring_;
  size_t head_ = 0, size_ = 0;
};

struct ChannelState {
  uint32_t localId = 0;
  uint32_t remoteId = 0;
  std::mutex m;
  std::condition_variable cv;
  enum class Phase { kOpening, kOpen, kFailed } phase = Phase::kOpening;
  std::string openError;
  // Received data: [0] the main stream, [1] stderr.
  InRing in[2];
  bool discard[2] = {false, false};
  uint32_t localWindow = kWindow;  // what the server may still send
  uint32_t consumed = 0;           // read since the last window adjustment
  uint64_t remoteWindow = 0;
  uint32_t remoteMaxPacket = 0;
  bool eof = false;          // the server sent EOF
  bool remoteClosed = false; // the server sent CLOSE
  bool closeSent = false;
  bool eofSent = false;
  bool lost = false;         // the connection ended
  std::vector<bool> replies;
  std::string interrupted;  // why requests waiting for a reply fail at once; empty: they wait
  ExitInfo exit;

  bool Done() const { return remoteClosed || lost; }
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::unique_ptr<Stream> stream, TransportConfig config)
      : transport_(std::move(stream), std::move(config)) {}
  ~Connection() { Shutdown(); }

  Transport& transport() { return transport_; }

  Status Authenticate(const ClientConfig& config);
  void StartReader() { reader_ = std::thread([this] { ReadLoop(); }); }

  void Shutdown() {
    transport_.Close();
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  }

  Result<std::shared_ptr<ChannelState>> OpenChannel(const std::string& type, ByteView extra);
  // Why the connection ended; empty while it runs.
  std::string LostReason() {
    std::lock_guard lock(mu_);
    return lostReason_;
  }
  Status SendRequest(ChannelState& ch, const std::string& name, bool wantReply, ByteView extra);
  // `wait`: as Transport::WritePacket's, for what the channel carries.
  Status WriteData(ChannelState& ch, ByteView data, bool wait = true);
  // Blocks for data on stream `s` and copies what fits into `buf` (0 bytes at end of stream).
  Result<size_t> ReadData(ChannelState& ch, int s, std::span<uint8_t> buf);
  // Blocks for data on stream `s` and shows the oldest of it in place (empty at end of stream);
  // the view stays valid until Consume.
  ByteView PeekData(ChannelState& ch, int s);
  void Consume(ChannelState& ch, int s, size_t n);
  // Drops what stream `s` holds and whatever arrives for it later.
  void Discard(ChannelState& ch, int s);
  void SendEof(ChannelState& ch);
  void CloseChannel(ChannelState& ch);

 private:
  void ReadLoop();
  Status Dispatch(ByteView p);
  std::shared_ptr<ChannelState> Find(uint32_t id);
  void Credit(ChannelState& ch, size_t n);
  Status Send(const Writer& w) { return transport_.WritePacket(w.bytes()); }

  Transport transport_;
  std::thread reader_;
  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<ChannelState>> channels_;
  uint32_t nextId_ = 0;
  bool lost_ = false;
  std::string lostReason_;
  // Channels with new data whose readers are yet to be woken: waking them once per batch of
  // buffered packets rather than per packet saves a thread switch per packet.
  std::vector<std::shared_ptr<ChannelState>> toWake_;
};

Status Connection::Authenticate(const ClientConfig& config) {
  {
    Writer w;
    w.Byte(kMsgServiceRequest).String("ssh-userauth");
    if (auto st = Send(w); !st) return st;
  }
  auto accept = transport_.ReadPacket();
  if (!accept) return accept.error();
  if ((*accept)[0] != kMsgServiceAccept) return MakeError("ssh: unexpected message while requesting user authentication");

  for (const auto& signer : config.signers) {
    // Pick the first algorithm the server says it accepts (server-sig-algs names plain
    // signature algorithms; a certificate algorithm signs with its plain form).
    std::vector<std::string> serverAlgs = transport_.ServerSigAlgs();
    std::vector<std::string> algs = signer->Algorithms();
    std::string chosen;
    for (const auto& a : algs) {
      std::string base = SignatureAlgorithmFor(a);
      if (serverAlgs.empty() || std::find(serverAlgs.begin(), serverAlgs.end(), base) != serverAlgs.end()) {
        chosen = a;
        break;
      }
    }
    if (chosen.empty()) continue;
    Bytes blob = signer->Public().Marshal();
    Writer signedData;
    signedData.String(transport_.SessionId()).Byte(kMsgUserauthRequest).String(config.user);
    signedData.String("ssh-connection").String("publickey").Bool(true).String(chosen).String(blob);
    auto sig = signer->Sign(signedData.bytes(), chosen);
    if (!sig) return sig.error();
    Writer req;
    req.Byte(kMsgUserauthRequest).String(config.user).String("ssh-connection").String("publickey");
    req.Bool(true).String(chosen).String(blob).String(*sig);
    if (auto st = Send(req); !st) return st;
    for (;;) {
      auto p = transport_.ReadPacket();
      if (!p) return p.error();
      uint8_t type = (*p)[0];
      if (type == kMsgUserauthBanner) {
        Reader r(*p);
        r.Byte();
        auto text = r.Text();
        if (text && config.bannerCallback) config.bannerCallback(*text);
        continue;
      }
      if (type == kMsgUserauthSuccess) return {};
      if (type == kMsgUserauthFailure) break;
      return MakeError("ssh: unexpected message " + std::to_string(type) + " during user authentication");
    }
  }
  return MakeError("ssh: unable to authenticate, attempted methods [publickey], no supported methods remain");
}

std::shared_ptr<ChannelState> Connection::Find(uint32_t id) {
  std::lock_guard lock(mu_);
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : it->second;
}

void Connection::ReadLoop() {
  std::string reason;
  for (;;) {
    auto p = transport_.ReadPacket();
    if (!p) {
      reason = p.error().message;
      break;
    }
    if (auto st = Dispatch(*p); !st) {
      reason = st.error().message;
      break;
    }
    if (!toWake_.empty() && !transport_.PacketBuffered()) {
      for (auto& ch : toWake_) ch->cv.notify_all();
      toWake_.clear();
    }
  }
  for (auto& ch : toWake_) ch->cv.notify_all();
  toWake_.clear();
  transport_.Close();
  std::map<uint32_t, std::shared_ptr<ChannelState>> chans;
  {
    std::lock_guard lock(mu_);
    lost_ = true;
    lostReason_ = reason;
    chans.swap(channels_);
  }
  for (auto& [id, ch] : chans) {
    std::lock_guard lock(ch->m);
    ch->lost = true;
    if (ch->phase == ChannelState::Phase::kOpening) {
      ch->phase = ChannelState::Phase::kFailed;
      ch->openError = reason;
    }
    ch->cv.notify_all();
  }
}

Status Connection::Dispatch(ByteView p) {
  Reader r(p);
  uint8_t type = *r.Byte();
  if (type == kMsgGlobalRequest) {
    r.Text();
    auto want = r.Bool();
    if (want && *want) {
      Writer w;
      w.Byte(kMsgRequestFailure);
      return Send(w);
    }
    return {};
  }
  if (type == kMsgChannelOpen) {
    // We accept no channels from the server (no forwarding, no agent).
    r.Text();
    auto sender = r.U32();
    if (!sender) return MakeError("ssh: malformed channel open");
    Writer w;
    w.Byte(kMsgChannelOpenFailure).U32(*sender).U32(1).String("not supported").String("");
    return Send(w);
  }
  if (type == kMsgUserauthBanner || type == kMsgUserauthSuccess || type == kMsgRequestSuccess ||
      type == kMsgRequestFailure) {
    return {};
  }
  if (type < kMsgChannelOpenConfirmation || type > kMsgChannelFailure) {
    Writer w;
    w.Byte(kMsgUnimplemented).U32(0);
    return Send(w);
  }
  auto id = r.U32();
  if (!id) return MakeError("ssh: malformed channel message");
  auto ch = Find(*id);
  if (!ch) return MakeError("ssh: message for unknown channel " + std::to_string(*id));

  std::unique_lock lock(ch->m);
  switch (type) {
    case kMsgChannelOpenConfirmation: {
      auto remote = r.U32();
      auto window = r.U32();
      auto maxPacket = r.U32();
      if (!remote || !window || !maxPacket || ch->phase != ChannelState::Phase::kOpening) {
        return MakeError("ssh: malformed channel open confirmation");
      }
      ch->remoteId = *remote;
      ch->remoteWindow = *window;
      ch->remoteMaxPacket = std::clamp<uint32_t>(*maxPacket, 1, kMaxPacket);
      ch->phase = ChannelState::Phase::kOpen;
      break;
    }
    case kMsgChannelOpenFailure: {
      auto code = r.U32();
      auto desc = r.Text();
      if (!code || ch->phase != ChannelState::Phase::kOpening) return MakeError("ssh: malformed channel open failure");
      ch->phase = ChannelState::Phase::kFailed;
      ch->openError = "ssh: rejected: " + OpenFailureReason(*code) + " (" + desc.value_or("") + ")";
      lock.unlock();
      std::lock_guard cl(mu_);
      channels_.erase(*id);
      ch->cv.notify_all();
      return {};
    }
    case kMsgChannelWindowAdjust: {
      auto n = r.U32();
      if (!n) return MakeError("ssh: malformed window adjustment");
      // RFC 4254 section 5.2: the window may not grow past 2^32 - 1.
      if (ch->remoteWindow + *n > UINT32_MAX) {
        return MakeError("ssh: window adjustment overflows the window");
      }
      ch->remoteWindow += *n;
      break;
    }
    case kMsgChannelData:
    case kMsgChannelExtendedData: {
      int s = 0;
      bool known = true;
      if (type == kMsgChannelExtendedData) {
        auto code = r.U32();
        if (!code) return MakeError("ssh: malformed extended data");
        s = 1;
        known = *code == 1;  // stderr, the only type defined; others are dropped
      }
      auto data = r.String();
      if (!data) return MakeError("ssh: malformed channel data");
      if (data->size() > ch->localWindow) return MakeError("ssh: remote side wrote too much");
      ch->localWindow -= static_cast<uint32_t>(data->size());
      if (ch->discard[s] || !known) {
        lock.unlock();
        Credit(*ch, data->size());
        return {};
      }
      ch->in[s].Put(*data);
      if (std::find(toWake_.begin(), toWake_.end(), ch) == toWake_.end()) toWake_.push_back(ch);
      return {};
    }
    case kMsgChannelEof:
      ch->eof = true;
      break;
    case kMsgChannelClose: {
      ch->remoteClosed = true;
      ch->eof = true;
      bool sendClose = !ch->closeSent;
      ch->closeSent = true;
      uint32_t remote = ch->remoteId;
      ch->cv.notify_all();
      lock.unlock();
      {
        std::lock_guard cl(mu_);
        channels_.erase(*id);
      }
      if (sendClose) {
        Writer w;
        w.Byte(kMsgChannelClose).U32(remote);
        return Send(w);
      }
      return {};
    }
    case kMsgChannelRequest: {
      auto name = r.Text();
      auto want = r.Bool();
      if (!name || !want) return MakeError("ssh: malformed channel request");
      if (*name == "exit-status") {
        if (auto v = r.U32()) ch->exit.status = *v;
      } else if (*name == "exit-signal") {
        auto sig = r.Text();
        auto core = r.Bool();
        auto msg = r.Text();
        ch->exit.signal = sig.value_or("");
        ch->exit.coreDumped = core.value_or(false);
        ch->exit.message = msg.value_or("");
      } else if (*want) {
        uint32_t remote = ch->remoteId;
        lock.unlock();
        Writer w;
        w.Byte(kMsgChannelFailure).U32(remote);
        return Send(w);
      }
      break;
    }
    case kMsgChannelSuccess:
    case kMsgChannelFailure:
      ch->replies.push_back(type == kMsgChannelSuccess);
      break;
  }
  ch->cv.notify_all();
  return {};
}

Result<std::shared_ptr<ChannelState>> Connection::OpenChannel(const std::string& type, ByteView extra) {
  auto ch = std::make_shared<ChannelState>();
  {
    std::lock_guard lock(mu_);
    if (lost_) return MakeError(lostReason_.empty() ? "ssh: connection closed" : lostReason_);
    ch->localId = nextId_++;
    channels_[ch->localId] = ch;
  }
  Writer w;
  w.Byte(kMsgChannelOpen).String(type).U32(ch->localId).U32(kWindow).U32(kMaxPacket).Raw(extra);
  if (auto st = Send(w); !st) return st.error();
  std::unique_lock lock(ch->m);
  ch->cv.wait(lock, [&] { return ch->phase != ChannelState::Phase::kOpening; });
  if (ch->phase == ChannelState::Phase::kFailed) return MakeError(ch->openError);
  return ch;
}

Status Connection::SendRequest(ChannelState& ch, const std::string& name, bool wantReply, ByteView extra) {
  size_t before;
  uint32_t remote;
  {
    std::lock_guard lock(ch.m);
    if (!ch.interrupted.empty()) return MakeError(ch.interrupted);
    if (ch.Done() || ch.closeSent) return MakeError("ssh: channel closed");
    before = ch.replies.size();
    remote = ch.remoteId;
  }
  Writer w;
  w.Byte(kMsgChannelRequest).U32(remote).String(name).Bool(wantReply).Raw(extra);
  if (auto st = Send(w); !st) return st;
  if (!wantReply) return {};
  std::unique_lock lock(ch.m);
  ch.cv.wait(lock, [&] {
    return ch.replies.size() > before || ch.Done() || !ch.interrupted.empty();
  });
  if (!ch.interrupted.empty()) return MakeError(ch.interrupted);
  if (ch.replies.size() <= before) return MakeError("ssh: channel closed");
  if (!ch.replies[before]) return MakeError("ssh: request " + name + " failed");
  return {};
}

Status Connection::WriteData(ChannelState& ch, ByteView data, bool wait) {
  Writer w;
  while (!data.empty()) {
    size_t n;
    uint32_t remote;
    {
      std::unique_lock lock(ch.m);
      ch.cv.wait(lock, [&] { return ch.remoteWindow > 0 || ch.Done() || ch.closeSent; });
      if (ch.Done() || ch.closeSent || ch.eofSent) return MakeError("ssh: channel closed");
      n = std::min<uint64_t>({data.size(), ch.remoteWindow, ch.remoteMaxPacket});
      ch.remoteWindow -= n;
      remote = ch.remoteId;
    }
    w = Writer();
    w.Byte(kMsgChannelData).U32(remote).String(data.subspan(0, n));
    if (auto st = transport_.WritePacket(w.bytes(), wait); !st) return st;
    data = data.subspan(n);
  }
  return {};
}

// Gives the server more window once a quarter of it has been read: the credit then arrives well
// before the server runs dry, even when the reading thread is slow to be scheduled.
void Connection::Credit(ChannelState& ch, size_t n) {
  uint32_t adjust = 0, remote = 0;
  {
    std::lock_guard lock(ch.m);
    ch.consumed += static_cast<uint32_t>(n);
    if (ch.consumed >= kWindow / 4 && !ch.Done()) {
      adjust = ch.consumed;
      ch.localWindow += adjust;
      ch.consumed = 0;
      remote = ch.remoteId;
    }
  }
  if (adjust) {
    Writer w;
    w.Byte(kMsgChannelWindowAdjust).U32(remote).U32(adjust);
    (void)Send(w);
  }
}

Result<size_t> Connection::ReadData(ChannelState& ch, int s, std::span<uint8_t> buf) {
  size_t n = 0;
  {
    std::unique_lock lock(ch.m);
    ch.cv.wait(lock, [&] { return !ch.in[s].empty() || ch.eof || ch.Done() || ch.closeSent; });
    // Up to two pieces when the held bytes wrap around the end of the ring.
    while (n < buf.size() && !ch.in[s].empty()) {
      ByteView front = ch.in[s].Front();
      size_t k = std::min(buf.size() - n, front.size());
      std::memcpy(buf.data() + n, front.data(), k);
      ch.in[s].Drop(k);
      n += k;
    }
  }
  if (n) Credit(ch, n);
  return n;
}

ByteView Connection::PeekData(ChannelState& ch, int s) {
  std::unique_lock lock(ch.m);
  ch.cv.wait(lock, [&] { return !ch.in[s].empty() || ch.eof || ch.Done() || ch.closeSent; });
  return ch.in[s].empty() ? ByteView() : ch.in[s].Front();
}

void Connection::Consume(ChannelState& ch, int s, size_t n) {
  {
    std::lock_guard lock(ch.m);
    ch.in[s].Drop(n);
  }
  Credit(ch, n);
}

void Connection::Discard(ChannelState& ch, int s) {
  size_t n;
  {
    std::lock_guard lock(ch.m);
    ch.discard[s] = true;
    n = ch.in[s].size();
    ch.in[s].Drop(n);
  }
  if (n) Credit(ch, n);
}

void Connection::SendEof(ChannelState& ch) {
  uint32_t remote;
  {
    std::lock_guard lock(ch.m);
    if (ch.eofSent || ch.closeSent || ch.Done() || ch.phase != ChannelState::Phase::kOpen) return;
    ch.eofSent = true;
    remote = ch.remoteId;
  }
  Writer w;
  w.Byte(kMsgChannelEof).U32(remote);
  (void)Send(w);
}

void Connection::CloseChannel(ChannelState& ch) {
  uint32_t remote;
  {
    std::lock_guard lock(ch.m);
    bool send = !ch.closeSent && !ch.Done() && ch.phase == ChannelState::Phase::kOpen;
    ch.closeSent = true;
    ch.cv.notify_all();
    if (!send) return;
    remote = ch.remoteId;
  }
  Writer w;
  w.Byte(kMsgChannelClose).U32(remote);
  (void)Send(w);
}

// --- Client ---

Result<std::unique_ptr<Client>> Client::NewClientConn(std::unique_ptr<Stream> stream, const std::string& address,
                                                      const ClientConfig& config) {
  TransportConfig tc{address, config.hostKeyCallback, config.algorithms, config.clientVersion, config.rekeyBytes};
  auto conn = std::make_shared<Connection>(std::move(stream), std::move(tc));
  if (auto st = conn->transport().Handshake(); !st) return Wrap(st.error());
  if (auto st = conn->Authenticate(config); !st) return Wrap(st.error());
  conn->StartReader();
  return std::unique_ptr<Client>(new Client(std::move(conn)));
}

Result<std::unique_ptr<Client>> Client::Dial(const std::string& address, const ClientConfig& config) {
  auto stream = DialTcp(address);
  if (!stream) return stream.error();
  return NewClientConn(std::move(*stream), address, config);
}

Client::~Client() { Close(); }

void Client::Close() { conn_->Shutdown(); }

void Client::BreakLink() { conn_->transport().Close(); }

Transport::Negotiated Client::Negotiated() const { return conn_->transport().LastNegotiated(); }
int Client::KeyExchanges() const { return conn_->transport().KeyExchanges(); }

Result<std::unique_ptr<Session>> Client::NewSession() {
  auto ch = conn_->OpenChannel("session", {});
  if (!ch) return ch.error();
  return std::unique_ptr<Session>(new Session(conn_, std::move(*ch)));
}

namespace {

// A direct-tcpip channel as a byte stream.
class ChannelStream : public Stream {
 public:
  ChannelStream(std::shared_ptr<Connection> conn, std::shared_ptr<ChannelState> ch)
      : conn_(std::move(conn)), ch_(std::move(ch)) {}
  ~ChannelStream() override { Close(); }
  Result<size_t> Read(std::span<uint8_t> buf) override { return conn_->ReadData(*ch_, 0, buf); }
  Status Write(ByteView data, bool wait) override { return conn_->WriteData(*ch_, data, wait); }
  void Close() override { conn_->CloseChannel(*ch_); }

 private:
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<ChannelState> ch_;
};

}  // namespace

Result<std::unique_ptr<Stream>> Client::OpenDirectTcpip(const std::string& host, uint16_t port) {
  Writer extra;
  extra.String(host).U32(port).String("0.0.0.0").U32(0);
  auto ch = conn_->OpenChannel("direct-tcpip", extra.bytes());
  if (!ch) return ch.error();
  return std::unique_ptr<Stream>(new ChannelStream(conn_, std::move(*ch)));
}

// --- Session ---

struct Session::Copiers {
  std::thread out, err;
};

Session::Session(std::shared_ptr<Connection> conn, std::shared_ptr<ChannelState> ch)
    : conn_(std::move(conn)), ch_(std::move(ch)) {}

Session::~Session() {
  Close();
  if (copiers_) {
    if (copiers_->out.joinable()) copiers_->out.join();
    if (copiers_->err.joinable()) copiers_->err.join();
  }
}

void Session::Close() { conn_->CloseChannel(*ch_); }

void Session::Interrupt(const std::string& reason) {
  std::lock_guard lock(ch_->m);
  ch_->interrupted = reason;
  ch_->cv.notify_all();
}

void Session::SetStdin(InputSource source) { stdin_ = std::move(source); }
void Session::SetStdout(OutputSink sink) { stdout_ = std::move(sink); }
void Session::SetStderr(OutputSink sink) { stderr_ = std::move(sink); }

Status Session::RequestPty(const std::string& term, uint32_t rows, uint32_t cols, const TerminalModes& modes) {
  Writer encoded;
  for (const auto& [op, value] : modes) encoded.Byte(op).U32(value);
  encoded.Byte(0);
  Writer w;
  w.String(term).U32(cols).U32(rows).U32(cols * 8).U32(rows * 8).String(encoded.bytes());
  return conn_->SendRequest(*ch_, "pty-req", true, w.bytes());
}

Status Session::Shell() { return Start("shell", "", false); }
Status Session::Exec(const std::string& command) { return Start("exec", command, true); }

Status Session::Start(const std::string& request, const std::string& arg, bool withArg) {
  if (copiers_) return MakeError("ssh: session already started");
  {
    std::lock_guard lock(ch_->m);
    ch_->discard[0] = !stdout_;
    ch_->discard[1] = !stderr_;
  }
  Writer w;
  if (withArg) w.String(arg);
  if (auto st = conn_->SendRequest(*ch_, request, true, w.bytes()); !st) return st;
  copiers_ = std::make_unique<Copiers>();
  // Output goes to the sink straight from the channel's buffer.
  auto copyOut = [conn = conn_, ch = ch_](int s, OutputSink sink) {
    for (;;) {
      ByteView data = conn->PeekData(*ch, s);
      if (data.empty()) return;
      if (!sink(data)) {
        // The local side stopped taking output: drop the rest rather than stall the connection.
        conn->Discard(*ch, s);
        return;
      }
      conn->Consume(*ch, s, data.size());
    }
  };
  if (stdout_) copiers_->out = std::thread(copyOut, 0, stdout_);
  if (stderr_) copiers_->err = std::thread(copyOut, 1, stderr_);
  if (stdin_) {
    // Not joined: reading standard input may block past the session's end.
    std::thread([conn = conn_, ch = ch_, source = stdin_] {
      std::vector<uint8_t> buf(kCopyChunk);
      for (;;) {
        auto n = source(buf);
        if (!n || *n == 0) break;
        if (!conn->WriteData(*ch, ByteView(buf.data(), *n))) return;
      }
      conn->SendEof(*ch);
    }).detach();
  } else {
    conn_->SendEof(*ch_);
  }
  return {};
}

Result<ExitInfo> Session::Wait() {
  {
    std::unique_lock lock(ch_->m);
    ch_->cv.wait(lock, [&] { return ch_->Done(); });
  }
  if (copiers_) {
    if (copiers_->out.joinable()) copiers_->out.join();
    if (copiers_->err.joinable()) copiers_->err.join();
  }
  std::lock_guard lock(ch_->m);
  if (!ch_->remoteClosed) {
    std::string reason = conn_->LostReason();
    return MakeError("ssh: connection lost before the session ended" +
                     (reason.empty() ? "" : ": " + reason));
  }
  return ch_->exit;
}

}  // namespace vkt::ssh
