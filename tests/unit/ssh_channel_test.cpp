// A channel's flow control and its EOF and CLOSE rules, driven directly: the calls the connection
// makes for each message, and what they say to send.

#include "ssh/internal/channel_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vkt::ssh {
namespace {

constexpr uint32_t kQuarter = kChannelWindow / 4;

Bytes Data(size_t n) { return Bytes(n, 'x'); }

std::string AsString(ByteView b) { return std::string(AsText(b)); }

// An open channel: the server granted `window` and packets of `maxPacket`.
std::unique_ptr<ChannelState> Opened(uint32_t window = 0, uint32_t maxPacket = 32768) {
  auto ch = std::make_unique<ChannelState>(3);
  EXPECT_TRUE(ch->Confirm(7, window, maxPacket).ok());
  return ch;
}

TEST(SshChannelWindow, DataWithinWhatWeGranted) {
  // Each case: the sizes received in turn, the bytes read (and credited) before each, and the
  // index of the first one refused, or -1.
  struct Case {
    const char* name;
    std::vector<size_t> received;
    std::vector<size_t> readBefore;
    int refused;
  } cases[] = {
      {"the whole window", {kChannelWindow}, {0}, -1},
      {"one byte past it", {kChannelWindow + 1}, {0}, 0},
      {"past it in two packets", {kChannelWindow - 10, 11}, {0, 0}, 1},
      {"a quarter read gives a quarter back", {kChannelWindow, kQuarter}, {0, kQuarter}, -1},
      {"and no more", {kChannelWindow, kQuarter + 1}, {0, kQuarter}, 1},
      {"reading less than a quarter gives nothing back", {kChannelWindow, 1}, {0, kQuarter - 1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ch = Opened();
    int refused = -1;
    for (size_t i = 0; i < c.received.size() && refused < 0; ++i) {
      if (c.readBefore[i]) (void)ch->Consume(ChannelState::kStdout, c.readBefore[i]);
      auto r = ch->Receive(ChannelState::kStdout, true, Data(c.received[i]));
      if (!r) {
        EXPECT_EQ(r.error().message, "ssh: remote side wrote too much");
        refused = static_cast<int>(i);
      }
    }
    EXPECT_EQ(refused, c.refused);
  }
}

TEST(SshChannelWindow, CreditGoesBackInQuarters) {
  // Bytes read in turn, and the window adjustment each read says to send.
  struct Case {
    std::vector<size_t> reads;
    std::vector<uint32_t> adjusts;
  } cases[] = {
      {{kQuarter - 1}, {0}},
      {{kQuarter}, {kQuarter}},
      {{kQuarter - 1, 1}, {0, kQuarter}},
      {{kQuarter + 5, kQuarter - 1, 1}, {kQuarter + 5, 0, kQuarter}},
      {{kChannelWindow}, {kChannelWindow}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.reads));
    auto ch = Opened();
    ASSERT_TRUE(ch->Receive(ChannelState::kStdout, true, Data(kChannelWindow)).ok());
    for (size_t i = 0; i < c.reads.size(); ++i) {
      EXPECT_EQ(ch->Consume(ChannelState::kStdout, c.reads[i]), c.adjusts[i]) << "read " << i;
    }
  }
}

TEST(SshChannelWindow, DataNobodyReadsIsCreditedAtOnce) {
  struct Case {
    const char* name;
    bool known;
    bool discarded;
    bool afterEof;
  } cases[] = {
      {"an extended data type other than stderr", false, false, false},
      {"a stream the session discards", true, true, false},
      {"data after the server's EOF", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ch = Opened();
    if (c.discarded) {
      EXPECT_EQ(ch->Discard(ChannelState::kStderr), 0u);
    }
    if (c.afterEof) ch->ReceiveEof();
    auto first = ch->Receive(ChannelState::kStderr, c.known, Data(kQuarter - 1));
    ASSERT_TRUE(first.ok());
    EXPECT_FALSE(first->held);
    EXPECT_EQ(first->adjust, 0u);
    auto second = ch->Receive(ChannelState::kStderr, c.known, Data(1));
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->adjust, kQuarter);
    // Nothing is held: at the server's EOF the stream ends at once.
    ch->ReceiveEof();
    EXPECT_TRUE(ch->Peek(ChannelState::kStderr).empty());
  }
}

TEST(SshChannelWindow, HeldDataIsReadInOrderAcrossTheRingsEnd) {
  auto ch = Opened();
  // Move the ring's start near its end, then fill across the wrap.
  ASSERT_TRUE(ch->Receive(ChannelState::kStdout, true, Data(kChannelWindow - 3)).ok());
  (void)ch->Consume(ChannelState::kStdout, kChannelWindow - 3);
  ASSERT_TRUE(ch->Receive(ChannelState::kStdout, true, View("abcdefg")).ok());
  uint8_t buf[16];
  auto r = ch->ReadInto(ChannelState::kStdout, buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "abcdefg");
  // The stdout stream's data does not show on stderr.
  ASSERT_TRUE(ch->Receive(ChannelState::kStdout, true, View("out")).ok());
  ch->ReceiveEof();
  EXPECT_TRUE(ch->Peek(ChannelState::kStderr).empty());
  EXPECT_EQ(AsString(ch->Peek(ChannelState::kStdout)), "out");
}

TEST(SshChannelWindow, HeldDataSaysWhenToWakeItsReader) {
  // Bytes held after each packet, and whether the reader is then to be woken at once (plenty) or
  // may sleep a moment while more of a transfer arrives (bulk).
  struct Case {
    const char* name;
    size_t held;
    bool bulk, plenty;
  } cases[] = {
      {"a keystroke's echo", 5, false, false},
      {"just under a transfer's worth", kBulkHeld - 1, false, false},
      {"a transfer's worth", kBulkHeld, true, false},
      {"a quarter of the window", kQuarter, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ch = Opened();
    // In two packets: what counts is what is held, not the packet.
    ASSERT_TRUE(ch->Receive(ChannelState::kStdout, true, Data(1)).ok());
    auto r = ch->Receive(ChannelState::kStdout, true, Data(c.held - 1));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->held);
    EXPECT_EQ(r->bulk, c.bulk);
    EXPECT_EQ(r->plenty, c.plenty);
  }
}

TEST(SshChannelWindow, ReadableWithinATime) {
  using std::chrono::milliseconds;
  auto ch = Opened();
  // Nothing held and nothing coming: not readable, at once or after the wait.
  EXPECT_FALSE(ch->Readable(ChannelState::kStdout, milliseconds(0)));
  EXPECT_FALSE(ch->Readable(ChannelState::kStdout, milliseconds(5)));
  // Data that the reader thread puts in a little later, while a reader waits, makes it readable
  // (a look that did not wait would say no).
  std::thread server([&] {
    std::this_thread::sleep_for(milliseconds(50));
    ASSERT_TRUE(ch->Receive(ChannelState::kStdout, true, View("late")).ok());
    ch->WakeReaders();
  });
  EXPECT_TRUE(ch->Readable(ChannelState::kStdout, milliseconds(60'000)));
  server.join();
  // The other stream is not: it holds nothing. The server's EOF ends both.
  EXPECT_FALSE(ch->Readable(ChannelState::kStderr, milliseconds(0)));
  ch->ReceiveEof();
  EXPECT_TRUE(ch->Readable(ChannelState::kStderr, milliseconds(0)));
}

TEST(SshChannelWindow, ServerWindowUpTo2To32Minus1) {
  struct Case {
    uint32_t granted;
    uint32_t adjust;
    bool ok;
  } cases[] = {
      {0, UINT32_MAX, true},           {1, UINT32_MAX, false},
      {UINT32_MAX - 1000, 1000, true}, {UINT32_MAX - 1000, 1001, false},
      {UINT32_MAX, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.granted) + " + " + std::to_string(c.adjust));
    auto ch = Opened(c.granted);
    auto st = ch->AddSendWindow(c.adjust);
    EXPECT_EQ(st.ok(), c.ok);
    if (!st) {
      EXPECT_EQ(st.error().message, "ssh: window adjustment overflows the window");
    }
  }
  // What we sent counts: the window may grow back to the limit.
  auto ch = Opened(UINT32_MAX, kChannelMaxPacket);
  ASSERT_EQ(ch->ReserveSend(1000).value(), 1000u);
  EXPECT_TRUE(ch->AddSendWindow(1000).ok());
  EXPECT_FALSE(ch->AddSendWindow(1).ok());
}

TEST(SshChannelWindow, EachDataPacketWithinWindowAndPacketSize) {
  struct Case {
    uint32_t window, maxPacket;
    size_t want;
    std::vector<uint32_t> packets;
  } cases[] = {
      {100, 32768, 40, {40}},
      {100, 32768, 250, {100}},  // then waits for window
      {100000, 32768, 70000, {32768, 32768, 4464}},
      {100000, 0, 2, {1, 1}},  // a zero packet size counts as 1
      {UINT32_MAX, UINT32_MAX, kChannelMaxPacket + 1, {kChannelMaxPacket, 1}},  // capped by ours
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.window) + "/" + std::to_string(c.maxPacket) + "/" +
                 std::to_string(c.want));
    auto ch = Opened(c.window, c.maxPacket);
    size_t left = c.want;
    for (uint32_t expected : c.packets) {
      auto n = ch->ReserveSend(left);
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(*n, expected);
      left -= *n;
    }
    // Asked not to wait: nothing while the window is spent, the rest once it is given.
    if (left == 0) continue;
    EXPECT_EQ(ch->ReserveSend(left, false).value(), 0u);
    ASSERT_TRUE(ch->AddSendWindow(static_cast<uint32_t>(left)).ok());
    EXPECT_EQ(ch->ReserveSend(left, false).value(), std::min<size_t>(left, c.maxPacket));
  }
  // A channel closed meanwhile is an error, waiting or not.
  auto ch = Opened(0);
  EXPECT_TRUE(ch->StartClose());
  EXPECT_EQ(ch->ReserveSend(1, false).error().message, "ssh: channel closed");
}

// The life of a channel: the events in order, then what each of our sends and waits gives.
TEST(SshChannelLife, EofAndClose) {
  enum Event { kServerEof, kServerClose, kOurEof, kOurClose, kLost };
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<bool> sends;  // per event: whether a message of ours is to go out
    bool exitKnown;           // WaitClosed gives the exit status (false: the connection ended)
  } cases[] = {
      {"server EOF then CLOSE: we answer the close",
       {kServerEof, kServerClose},
       {false, true},
       true},
      {"CLOSE without EOF first", {kServerClose}, {true}, true},
      {"we close first: the server's close is not answered",
       {kOurClose, kServerClose},
       {true, false},
       true},
      {"close is sent once only", {kOurClose, kOurClose, kServerClose}, {true, false, false}, true},
      {"EOF is sent once only",
       {kOurEof, kOurEof, kOurClose, kServerClose},
       {true, false, true, false},
       true},
      {"no EOF after our close", {kOurClose, kOurEof, kServerClose}, {true, false, false}, true},
      {"nothing after the server's close",
       {kServerClose, kOurEof, kOurClose},
       {true, false, false},
       true},
      {"nothing once the connection ended",
       {kLost, kOurEof, kOurClose},
       {false, false, false},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ch = Opened(1000);
    ch->SetExitStatus(3);
    for (size_t i = 0; i < c.events.size(); ++i) {
      bool sent = false;
      switch (c.events[i]) {
        case kServerEof: ch->ReceiveEof(); break;
        case kServerClose: sent = ch->ReceiveClose(); break;
        case kOurEof: sent = ch->StartEof(); break;
        case kOurClose: sent = ch->StartClose(); break;
        case kLost: ch->Lost("EOF"); break;
      }
      EXPECT_EQ(sent, c.sends[i]) << "event " << i;
    }
    // Every case has ended the channel one way or another: nothing more may be sent or asked.
    auto reserve = ch->ReserveSend(10);
    ASSERT_FALSE(reserve.ok());
    EXPECT_EQ(reserve.error().message, "ssh: channel closed");
    EXPECT_FALSE(ch->BeginRequest().ok());
    EXPECT_TRUE(ch->Peek(ChannelState::kStdout).empty());
    auto exit = ch->WaitClosed();
    ASSERT_EQ(exit.has_value(), c.exitKnown);
    if (exit) {
      EXPECT_EQ(exit->status, 3u);
    }
  }
}

TEST(SshChannelLife, DataHeldAtTheServersEofIsStillRead) {
  auto ch = Opened();
  ASSERT_TRUE(ch->Receive(ChannelState::kStdout, true, View("last words")).ok());
  ch->ReceiveEof();
  ASSERT_TRUE(ch->Receive(ChannelState::kStdout, true, View(" and more")).ok());  // dropped
  ByteView held = ch->Peek(ChannelState::kStdout);
  EXPECT_EQ(AsString(held), "last words");
  (void)ch->Consume(ChannelState::kStdout, held.size());
  EXPECT_TRUE(ch->Peek(ChannelState::kStdout).empty());
}

TEST(SshChannelLife, OpeningAnsweredOnce) {
  struct Case {
    const char* name;
    bool confirm;  // else reject
    bool lost;     // the connection ends before the answer
    std::string waitError;
  } cases[] = {
      {"confirmed", true, false, ""},
      {"rejected", false, false, "ssh: rejected: connect failed (no route)"},
      {"connection ended", false, true, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelState ch(0);
    EXPECT_FALSE(ch.Opened());
    EXPECT_FALSE(ch.StartEof());
    if (c.lost) {
      ch.Lost("EOF");
    } else if (c.confirm) {
      ASSERT_TRUE(ch.Confirm(9, 100, 100).ok());
    } else {
      ASSERT_TRUE(ch.Reject("ssh: rejected: connect failed (no route)").ok());
    }
    auto st = ch.WaitOpen();
    EXPECT_EQ(st ? "" : st.error().message, c.waitError);
    EXPECT_EQ(ch.Opened(), c.confirm && !c.lost);
    // A second answer is a protocol error.
    auto again = ch.Confirm(9, 100, 100);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, "ssh: malformed channel open confirmation");
    auto reject = ch.Reject("x");
    ASSERT_FALSE(reject.ok());
    EXPECT_EQ(reject.error().message, "ssh: malformed channel open failure");
  }
}

TEST(SshChannelLife, RequestsAndTheirReplies) {
  auto ch = Opened();
  auto first = ch->BeginRequest();
  auto second = ch->BeginRequest();  // not yet answered: the same position
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, *second);
  ch->ReceiveReply(true);
  ch->ReceiveReply(false);
  EXPECT_TRUE(ch->WaitReply(0, "shell").ok());
  auto failed = ch->WaitReply(1, "pty-req");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "ssh: request pty-req failed");
  // An interrupt fails a waiting request and every later one with its reason.
  ch->Interrupt("ssh: interrupted");
  EXPECT_EQ(ch->WaitReply(2, "exec").error().message, "ssh: interrupted");
  EXPECT_EQ(ch->BeginRequest().error().message, "ssh: interrupted");
}

}  // namespace
}  // namespace vkt::ssh
