// What the connection does with each message the server sends once the connection is up: channel
// data, EOF, CLOSE, requests, replies and window adjustments, their malformed forms, and what it
// answers. A connection runs over a scripted server whose transport never ran a key exchange, so
// packets go in the clear, and dispatches on the test's thread until the script ends. Messages
// that a server sends in the middle of a re-key need real keys: a server peer on a thread of its
// own (ssh_server_peer.h) takes the connection through its key exchanges.

#include "ssh/internal/connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ssh_server_peer.h"
#include "ssh_test_support.h"

namespace vkt::ssh {
namespace {

constexpr uint32_t kServerId = 7;  // the server's id for our channel 0

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

using testing::FrameInClear;

std::vector<Bytes> Unframe(ByteView stream) {
  auto payloads = testing::UnframeInClear(stream);
  EXPECT_TRUE(payloads) << "a packet cut short";
  return payloads.value_or(std::vector<Bytes>{});
}

// Messages as the server writes them.
Writer To(uint8_t type, uint32_t id) {
  Writer w;
  w.Byte(type).U32(id);
  return w;
}
// The server's window and largest packet are 32768.
Bytes Confirmation() {
  return To(kMsgChannelOpenConfirmation, 0).U32(kServerId).U32(32768).U32(32768).bytes();
}
Bytes Data(uint32_t id, const Bytes& data) { return To(kMsgChannelData, id).String(data).bytes(); }
Bytes Stderr(uint32_t code, std::string_view data) {
  return To(kMsgChannelExtendedData, 0).U32(code).String(data).bytes();
}
Bytes Request(std::string_view name, bool wantReply, const Bytes& rest = {}) {
  return To(kMsgChannelRequest, 0).String(name).Bool(wantReply).Raw(rest).bytes();
}
Bytes Bare(uint8_t type, uint32_t id = 0) { return To(type, id).bytes(); }
Bytes Raw(std::initializer_list<uint8_t> bytes) { return Bytes(bytes); }

struct Outcome {
  std::string reason;       // why the connection ended: "EOF" when the script ran out
  std::vector<Bytes> sent;  // what the client sent after its channel open
  std::shared_ptr<ChannelState> channel;
};

// Opens channel 0 ("session"), confirmed first unless `confirm` is false, then the server sends
// `messages` and ends the stream.
Outcome Exchange(std::vector<Bytes> messages, bool confirm = true) {
  if (confirm) messages.insert(messages.begin(), Confirmation());
  auto written = std::make_shared<Bytes>();
  Connection conn(std::make_unique<testing::ScriptedPeer>(FrameInClear(messages), written),
                  TransportConfig{});
  auto ch = conn.BeginOpen("session", {});
  EXPECT_TRUE(ch.ok());
  if (!ch) return {};
  conn.Run();
  Outcome out{conn.LostReason().message, Unframe(*written), *ch};
  EXPECT_FALSE(out.sent.empty());
  if (!out.sent.empty()) out.sent.erase(out.sent.begin());  // the open
  return out;
}

std::string Held(ChannelState& ch, int s) { return std::string(AsText(ch.Peek(s))); }

TEST(SshConnectionDispatch, ChannelMessages) {
  Bytes exitStatus = Writer().U32(3).bytes();
  Bytes exitSignal = Writer().String("TERM").Bool(true).String("bye").String("").bytes();
  struct Case {
    const char* name;
    std::vector<Bytes> messages;
    std::string reason;
    std::vector<Bytes> sent;
    std::string out = "", err = "";  // what the channel holds for its reader
    std::optional<uint32_t> status = std::nullopt;
    std::string signal = "";
  } cases[] = {
      {"data is held for the reader", {Data(0, Text("hello"))}, "EOF", {}, "hello"},
      {"extended data of type 1 is standard error", {Stderr(1, "oops")}, "EOF", {}, "", "oops"},
      {"extended data of other types is dropped", {Stderr(2, "dropped")}, "EOF", {}},
      {"empty data is fine", {Data(0, {})}, "EOF", {}},
      {"data after EOF is dropped", {Bare(kMsgChannelEof), Data(0, Text("late"))}, "EOF", {}},
      {"window adjustments add up to 2^32 - 1",
       {To(kMsgChannelWindowAdjust, 0).U32(100).bytes(),
        To(kMsgChannelWindowAdjust, 0).U32(UINT32_MAX - 32768 - 100).bytes()},
       "EOF",
       {}},
      {"and no further",
       {To(kMsgChannelWindowAdjust, 0).U32(UINT32_MAX - 32768 + 1).bytes()},
       "ssh: window adjustment overflows the window",
       {}},
      {"CLOSE is answered with CLOSE",
       {Bare(kMsgChannelClose)},
       "EOF",
       {Bare(kMsgChannelClose, kServerId)}},
      {"exit status, then CLOSE",
       {Request("exit-status", false, exitStatus), Bare(kMsgChannelClose)},
       "EOF",
       {Bare(kMsgChannelClose, kServerId)},
       "",
       "",
       3},
      {"exit signal, then CLOSE",
       {Request("exit-signal", false, exitSignal), Bare(kMsgChannelClose)},
       "EOF",
       {Bare(kMsgChannelClose, kServerId)},
       "",
       "",
       std::nullopt,
       "TERM"},
      {"an exit status without its number is left out",
       {Request("exit-status", false), Bare(kMsgChannelClose)},
       "EOF",
       {Bare(kMsgChannelClose, kServerId)}},
      {"another request wanting a reply is refused",
       {Request("keepalive@openssh.com", true)},
       "EOF",
       {Bare(kMsgChannelFailure, kServerId)}},
      {"one that wants none goes unanswered", {Request("keepalive@openssh.com", false)}, "EOF", {}},
      {"the channel is gone after CLOSE",
       {Bare(kMsgChannelClose), Bare(kMsgChannelEof)},
       "ssh: message for unknown channel 0",
       {Bare(kMsgChannelClose, kServerId)}},
      {"a channel never opened", {Data(5, Text("x"))}, "ssh: message for unknown channel 5", {}},
      {"a second confirmation", {Confirmation()}, "ssh: malformed channel open confirmation", {}},
      {"an open failure once open",
       {To(kMsgChannelOpenFailure, 0).U32(2).String("").String("").bytes()},
       "ssh: malformed channel open failure",
       {}},
      // Cut short or lying about a length.
      {"no channel id", {Raw({kMsgChannelEof, 0, 0})}, "ssh: malformed channel message", {}},
      {"data longer than the packet",
       {To(kMsgChannelData, 0).U32(100).Raw(Text("abc")).bytes()},
       "ssh: malformed channel data",
       {}},
      {"data without its length",
       {To(kMsgChannelData, 0).bytes()},
       "ssh: malformed channel data",
       {}},
      {"extended data without its type",
       {To(kMsgChannelExtendedData, 0).Raw(Raw({0, 1})).bytes()},
       "ssh: malformed extended data",
       {}},
      {"extended data without its data",
       {To(kMsgChannelExtendedData, 0).U32(1).bytes()},
       "ssh: malformed channel data",
       {}},
      {"a window adjustment cut short",
       {To(kMsgChannelWindowAdjust, 0).Raw(Raw({0, 1})).bytes()},
       "ssh: malformed window adjustment",
       {}},
      {"a request without its want-reply flag",
       {To(kMsgChannelRequest, 0).String("exit-status").bytes()},
       "ssh: malformed channel request",
       {}},
      {"a request name longer than the packet",
       {To(kMsgChannelRequest, 0).U32(1000).Raw(Text("exit")).bytes()},
       "ssh: malformed channel request",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Exchange(c.messages);
    EXPECT_EQ(o.reason, c.reason);
    EXPECT_EQ(o.sent, c.sent);
    if (!o.channel) continue;
    EXPECT_EQ(Held(*o.channel, ChannelState::kStdout), c.out);
    EXPECT_EQ(Held(*o.channel, ChannelState::kStderr), c.err);
    auto exit = o.channel->WaitClosed();
    if (c.status || !c.signal.empty()) {
      ASSERT_TRUE(exit.has_value());
      EXPECT_EQ(exit->status, c.status);
      EXPECT_EQ(exit->signal, c.signal);
    }
  }
}

TEST(SshConnectionDispatch, DataWithinTheWindow) {
  // Packets as large as a server may send, up to the window we granted, and one byte past it.
  const size_t big = kChannelMaxPacket;
  std::vector<Bytes> upTo;
  size_t total = 0;
  while (total + big <= kChannelWindow) {
    upTo.push_back(Data(0, Bytes(big, 'a')));
    total += big;
  }
  upTo.push_back(Data(0, Bytes(kChannelWindow - total, 'b')));
  EXPECT_EQ(Exchange(upTo).reason, "EOF");
  upTo.push_back(Data(0, Bytes(1, 'c')));
  EXPECT_EQ(Exchange(upTo).reason, "ssh: remote side wrote too much");
}

// A server that sends its script once told to, and then nothing, with the connection left open:
// reads wait until the stream is closed.
class QuietAfterScript : public Stream {
 public:
  explicit QuietAfterScript(Bytes script) : script_(std::move(script)) {}
  void Send() {
    std::lock_guard lock(mu_);
    sending_ = true;
    changed_.notify_all();
  }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return More(); });
    size_t n = std::min(buf.size(), script_.size() - pos_);
    std::copy_n(script_.begin() + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }
  bool Ready(std::chrono::milliseconds within) override {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, within, [&] { return More(); });
  }
  Status Write(ByteView, bool) override { return {}; }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  bool More() const { return closed_ || (sending_ && pos_ < script_.size()); }

  std::mutex mu_;
  std::condition_variable changed_;
  Bytes script_;
  size_t pos_ = 0;
  bool sending_ = false;
  bool closed_ = false;
};

// A server's KEXINIT that the client's defaults agree with.
Bytes ServerKexInit() {
  KexInit k;
  k.kex_algorithms = {"curve25519-sha256"};
  k.server_host_key_algorithms = {"ssh-ed25519"};
  k.encryption_algorithms_client_to_server =
      k.encryption_algorithms_server_to_client = {"aes128-ctr"};
  k.mac_algorithms_client_to_server = k.mac_algorithms_server_to_client = {"hmac-sha2-256"};
  k.compression_algorithms_client_to_server = k.compression_algorithms_server_to_client = {"none"};
  return MarshalKexInit(k);
}

TEST(SshConnectionDispatch, HeldDataReachesItsReaderWhileTheServerIsSilent) {
  // The reader thread hands what it holds to the channel's reader, already waiting, before it
  // waits for a server that has gone quiet: a keystroke's echo at once, the end of a transfer
  // after a moment's wait for more, and data that a re-key follows before the exchange waits for
  // the server's reply. Data left undelivered would keep the read below waiting until the
  // watchdog ends the connection.
  struct Case {
    const char* name;
    size_t size;
    bool rekey = false;  // the server's KEXINIT follows the data, and no reply to ours
  } cases[] = {
      {"a keystroke's echo", 5},
      {"the end of a transfer", kBulkHeld + 1},
      {"more than a quarter of the window", kChannelWindow / 4 + 1},
      {"a keystroke's echo before a re-key that stalls", 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> messages{Confirmation()};
    for (size_t sent = 0; sent < c.size; sent += 32768)
      messages.push_back(Data(0, Bytes(std::min<size_t>(32768, c.size - sent), 'd')));
    if (c.rekey) messages.push_back(ServerKexInit());
    auto stream = std::make_unique<QuietAfterScript>(FrameInClear(messages));
    QuietAfterScript& server = *stream;
    Connection conn(std::move(stream), TransportConfig{});
    auto ch = conn.BeginOpen("session", {});
    ASSERT_TRUE(ch.ok());
    conn.StartReader();
    std::promise<void> done;
    std::thread watchdog([&, finished = done.get_future()] {
      // The server starts once the read below is (most likely) waiting; if not, the data is
      // there first and the case passes without showing anything, never fails.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      server.Send();
      if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        conn.transport().Close();
    });
    size_t got = 0;
    Bytes buf(64 * 1024);
    while (got < c.size) {
      auto n = conn.ReadData(**ch, ChannelState::kStdout, buf);
      if (!n.ok() || *n == 0) break;
      got += *n;
    }
    done.set_value();
    watchdog.join();
    EXPECT_EQ(got, c.size);
    EXPECT_EQ(conn.LostReason().message, "");  // still up: nothing came but what was sent
  }
}

TEST(SshConnectionDispatch, ChannelStillOpening) {
  struct Case {
    const char* name;
    std::vector<Bytes> messages;
    std::string reason;
    std::string openError;  // empty: opened
  } cases[] = {
      {"confirmed", {Confirmation()}, "EOF", ""},
      {"rejected with its reason",
       {To(kMsgChannelOpenFailure, 0).U32(2).String("no route").String("").bytes()},
       "EOF",
       "ssh: rejected: connect failed (no route)"},
      {"rejected for an unknown reason",
       {To(kMsgChannelOpenFailure, 0).U32(77).bytes()},
       "EOF",
       "ssh: rejected: unknown reason 77 ()"},
      {"data before the answer",
       {Data(0, Text("x"))},
       "ssh: message for channel 0 before it was opened",
       "ssh: message for channel 0 before it was opened"},
      {"EOF before the answer",
       {Bare(kMsgChannelEof)},
       "ssh: message for channel 0 before it was opened",
       "ssh: message for channel 0 before it was opened"},
      {"a confirmation cut short",
       {To(kMsgChannelOpenConfirmation, 0).U32(kServerId).bytes()},
       "ssh: malformed channel open confirmation",
       "ssh: malformed channel open confirmation"},
      {"a failure without its code",
       {Bare(kMsgChannelOpenFailure)},
       "ssh: malformed channel open failure",
       "ssh: malformed channel open failure"},
      {"no answer at all", {}, "EOF", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Exchange(c.messages, /*confirm=*/false);
    EXPECT_EQ(o.reason, c.reason);
    EXPECT_EQ(o.sent, std::vector<Bytes>{});
    if (!o.channel) continue;
    auto opened = o.channel->WaitOpen();
    EXPECT_EQ(opened.ok() ? "" : opened.error().message, c.openError);
  }
}

TEST(SshConnectionDispatch, RepliesToOurRequestsInOrder) {
  Outcome o = Exchange({Bare(kMsgChannelSuccess), Bare(kMsgChannelFailure)});
  ASSERT_TRUE(o.channel);
  EXPECT_TRUE(o.channel->WaitReply(0, "pty-req").ok());
  auto refused = o.channel->WaitReply(1, "shell");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "ssh: request shell failed");
  EXPECT_EQ(o.channel->WaitReply(2, "exec").error().message, "ssh: channel closed");
}

TEST(SshConnectionDispatch, UnimplementedNamesTheRejectedPacket) {
  const Bytes ignored = Raw({kMsgRequestSuccess});
  const Bytes unknown = Raw({200});
  struct Case {
    std::vector<Bytes> messages;  // after the confirmation, packet 0
    std::vector<uint32_t> named;
  } cases[] = {
      {{unknown}, {1}},
      {{ignored, ignored, unknown}, {3}},
      {{unknown, ignored, Raw({199, 7}), unknown}, {1, 3, 4}},
  };
  for (const auto& c : cases) {
    std::vector<Bytes> expected;
    for (uint32_t seq : c.named)
      expected.push_back(Writer().Byte(kMsgUnimplemented).U32(seq).bytes());
    EXPECT_EQ(Exchange(c.messages).sent, expected);
  }
}

TEST(SshConnectionDispatch, ConnectionMessages) {
  struct Case {
    const char* name;
    Bytes message;
    std::string reason;
    std::vector<Bytes> sent;
  } cases[] = {
      {"a global request wanting a reply is refused",
       Writer().Byte(kMsgGlobalRequest).String("hostkeys-00@openssh.com").Bool(true).bytes(),
       "EOF",
       {Raw({kMsgRequestFailure})}},
      {"one that wants none is followed by an empty ignore, which carries the acknowledgement",
       Writer().Byte(kMsgGlobalRequest).String("hostkeys-00@openssh.com").Bool(false).bytes(),
       "EOF",
       {Writer().Byte(kMsgIgnore).String("").bytes()}},
      {"a global request cut short", Raw({kMsgGlobalRequest}), "EOF", {}},
      {"channels from the server are refused",
       Writer().Byte(kMsgChannelOpen).String("x11").U32(42).U32(1024).U32(1024).bytes(),
       "EOF",
       {Writer()
            .Byte(kMsgChannelOpenFailure)
            .U32(42)
            .U32(1)
            .String("not supported")
            .String("")
            .bytes()}},
      {"a channel open without the server's id",
       Writer().Byte(kMsgChannelOpen).String("x11").bytes(),
       "ssh: malformed channel open",
       {}},
      {"a late banner is ignored",
       Writer().Byte(kMsgUserauthBanner).String("hi").String("").bytes(),
       "EOF",
       {}},
      // Packet 0 is the channel's confirmation.
      {"an unknown message is answered as unimplemented, with its sequence number",
       Raw({200, 1, 2}),
       "EOF",
       {Writer().Byte(kMsgUnimplemented).U32(1).bytes()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Exchange({c.message});
    EXPECT_EQ(o.reason, c.reason);
    EXPECT_EQ(o.sent, c.sent);
  }
}

// ---- messages that come during a re-key -------------------------------------------------------

struct RekeyOutcome {
  std::string handshake;  // the first key exchange: "ok" or why it failed
  std::string reason;     // why the connection ended
  std::shared_ptr<ChannelState> channel;
  int exchanges = 0;
  std::vector<Bytes> afterwards;  // what the client sent once the server's re-key was over
};

// The first key exchange, channel 0 opened, then a re-key that the server starts: `between` goes
// out right after its KEXINIT under the old keys (AsyncSSH's servers send channel data there);
// once the keys are new, "after" as data and CLOSE. With `early`, `between` follows the first
// KEXINIT instead and nothing more happens.
RekeyOutcome Rekey(const std::vector<Bytes>& between, bool early = false) {
  auto [clientEnd, serverEnd] = testing::MakePipe();
  testing::ServerPeer server(std::move(serverEnd));
  RekeyOutcome out;
  std::thread serverThread([&, between] {
    if (!server.Handshake(early ? between : std::vector<Bytes>{}) || early) return;
    if (!server.Receive() || !server.Send(Confirmation())) return;  // the channel open
    if (!server.Rekey(between)) return;
    if (!server.Send(Data(0, Text("after"))) || !server.Send(Bare(kMsgChannelClose))) return;
    for (auto p = server.Receive(); p; p = server.Receive()) {
      out.afterwards.push_back(*p);
      if ((*p)[0] == kMsgChannelClose) break;
    }
    server.Close();
  });
  Connection conn(std::move(clientEnd), testing::AcceptAnyHostKey());
  auto handshake = conn.transport().Handshake();
  out.handshake = handshake ? "ok" : handshake.error().message;
  if (handshake) {
    auto ch = conn.BeginOpen("session", {});
    if (ch) out.channel = *ch;
    conn.Run();
  }
  conn.transport().Close();
  serverThread.join();
  out.reason = conn.LostReason().message;
  out.exchanges = conn.transport().KeyExchanges();
  return out;
}

TEST(SshConnectionRekey, MessagesAfterTheServersKexInit) {
  const Bytes keepalive = Writer().Byte(kMsgGlobalRequest).String("keepalive").Bool(true).bytes();
  struct Case {
    const char* name;
    std::vector<Bytes> between;
    std::string reason;  // "EOF": the server ended the stream after the session's end
    std::string out, err = "";
    std::vector<Bytes> afterwards = {Bare(kMsgChannelClose, kServerId)};
    std::optional<uint32_t> status = std::nullopt;
  } cases[] = {
      {"channel data is taken as at any other time",
       {Data(0, Text("early ")), Data(0, Text("data "))},
       "EOF",
       "early data after"},
      {"standard error, a window adjustment and the exit status",
       {Stderr(1, "warn"), To(kMsgChannelWindowAdjust, 0).U32(10).bytes(),
        Request("exit-status", false, Writer().U32(3).bytes())},
       "EOF",
       "after",
       "warn",
       {Bare(kMsgChannelClose, kServerId)},
       3},
      // The answer waits for the new keys; the server reads it under them.
      {"a global request is answered once the keys are new",
       {keepalive},
       "EOF",
       "after",
       "",
       {Raw({kMsgRequestFailure}), Bare(kMsgChannelClose, kServerId)}},
      // The exchange itself stays strict: its own messages in order, nothing of other layers.
      {"a user authentication message ends the connection",
       {Raw({kMsgUserauthSuccess})},
       "ssh: unexpected message 52 during key exchange",
       "",
       "",
       {}},
      {"NEWKEYS before the exchange's reply ends it",
       {Raw({kMsgNewKeys})},
       "ssh: unexpected message 21 during key exchange",
       "",
       "",
       {}},
      {"a connection message the client cannot take ends it as at any other time",
       {Data(5, Text("x"))},
       "ssh: message for unknown channel 5",
       "",
       "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RekeyOutcome o = Rekey(c.between);
    ASSERT_EQ(o.handshake, "ok");
    EXPECT_EQ(o.reason, c.reason);
    EXPECT_EQ(o.afterwards, c.afterwards);
    const bool done = c.reason == "EOF";
    EXPECT_EQ(o.exchanges, done ? 2 : 1);
    ASSERT_TRUE(o.channel);
    EXPECT_EQ(Held(*o.channel, ChannelState::kStdout), c.out);
    EXPECT_EQ(Held(*o.channel, ChannelState::kStderr), c.err);
    if (c.status) {
      EXPECT_EQ(o.channel->WaitClosed()->status, c.status);
    }
  }
}

TEST(SshConnectionRekey, TheFirstExchangeTakesNoConnectionMessage) {
  RekeyOutcome o = Rekey({Data(0, Text("too early"))}, /*early=*/true);
  EXPECT_EQ(o.handshake, "ssh: unexpected message 94 during key exchange");
}

}  // namespace
}  // namespace vkt::ssh
