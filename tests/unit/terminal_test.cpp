#include "platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/interrupt.h"

namespace vkt::platform {
namespace {

// Puts a real pseudo-terminal (or a pipe) on standard input for the length of a test.
class StdinSwap : public ::testing::Test {
 protected:
  void TearDown() override {
    if (savedStdin_ >= 0) {
      dup2(savedStdin_, 0);
      close(savedStdin_);
    }
    for (int fd : {master_, slave_}) {
      if (fd >= 0) close(fd);
    }
  }

  void UsePty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave_, 0);
    Swap(slave_);
  }

  void UsePipe(const std::string& content) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], content.data(), content.size()), ssize_t(content.size()));
    close(fds[1]);
    slave_ = fds[0];
    Swap(slave_);
  }

  termios Mode() {
    termios t{};
    EXPECT_EQ(tcgetattr(slave_, &t), 0);
    return t;
  }

  void Type(const std::string& text) {
    ASSERT_EQ(write(master_, text.data(), text.size()), ssize_t(text.size()));
  }

  // What the terminal wrote back (its echo), waiting briefly for it.
  std::string Echoed() {
    std::string out;
    pollfd p{master_, POLLIN, 0};
    while (poll(&p, 1, 200) > 0 && (p.revents & POLLIN)) {
      char buf[256];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, n);
    }
    return out;
  }

  int master_ = -1;
  int slave_ = -1;

 private:
  void Swap(int fd) {
    savedStdin_ = dup(0);
    ASSERT_GE(dup2(fd, 0), 0);
  }
  int savedStdin_ = -1;
};

bool SameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc);
}

TEST_F(StdinSwap, PipeIsNoTerminal) {
  UsePipe("hunter2\n");
  EXPECT_FALSE(StdinIsTerminal());
  EXPECT_FALSE(GetTerminalSize().ok());
  EXPECT_FALSE(RawMode::Enter().ok());
  EXPECT_FALSE(ReadPassword().ok());
}

TEST_F(StdinSwap, SizeIsTheWindowSize) {
  UsePty();
  EXPECT_TRUE(StdinIsTerminal());
  winsize ws{};
  ws.ws_col = 132;
  ws.ws_row = 43;
  ASSERT_EQ(ioctl(master_, TIOCSWINSZ, &ws), 0);
  auto size = GetTerminalSize();
  ASSERT_TRUE(size.ok()) << size.error().message;
  EXPECT_EQ(size->columns, 132);
  EXPECT_EQ(size->rows, 43);
}

TEST_F(StdinSwap, RawModeAndRestore) {
  UsePty();
  const termios before = Mode();
  {
    auto raw = RawMode::Enter();
    ASSERT_TRUE(raw.ok()) << raw.error().message;
    termios now = Mode();
    EXPECT_EQ(now.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(now.c_iflag & (ICRNL | INLCR | IGNCR | IXON | ISTRIP), 0u);
    EXPECT_EQ(now.c_cc[VMIN], 1);
    EXPECT_EQ(now.c_cc[VTIME], 0);

    // Typed characters arrive one by one, unechoed, and a control key is just a byte.
    Type("a\x03");
    char got[2];
    ASSERT_EQ(read(0, got, 2), 2);
    EXPECT_EQ(std::string(got, 2), "a\x03");
    EXPECT_EQ(Echoed(), "");

    ASSERT_TRUE(raw->Restore().ok());
    EXPECT_TRUE(SameMode(Mode(), before));
    ASSERT_TRUE(raw->Restore().ok());  // a second restore changes nothing
  }
  EXPECT_TRUE(SameMode(Mode(), before));
}

TEST_F(StdinSwap, RawModeGuardRestoresOnScopeExit) {
  UsePty();
  const termios before = Mode();
  {
    auto raw = RawMode::Enter();
    ASSERT_TRUE(raw.ok());
    RawMode moved = std::move(*raw);
    EXPECT_FALSE(SameMode(Mode(), before));
  }
  EXPECT_TRUE(SameMode(Mode(), before));
}

TEST_F(StdinSwap, ReadPasswordWithoutEcho) {
  UsePty();
  const termios before = Mode();
  // Type only once echo is off, as a person at the prompt would.
  std::thread typist([&] {
    for (int i = 0; i < 5000 && (Mode().c_lflag & ECHO); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Type("s3cret pass\r");  // Enter sends CR; the terminal turns it into a line end
  });
  auto line = ReadPassword();
  typist.join();
  ASSERT_TRUE(line.ok()) << line.error().message;
  EXPECT_EQ(*line, "s3cret pass");
  EXPECT_EQ(Echoed(), "");
  EXPECT_TRUE(SameMode(Mode(), before));
}

TEST_F(StdinSwap, ReadPasswordEndOfInput) {
  UsePty();
  const termios before = Mode();
  Type(std::string(1, before.c_cc[VEOF]));  // end of input before anything was typed
  EXPECT_FALSE(ReadPassword().ok());
  EXPECT_TRUE(SameMode(Mode(), before));
}

// Raw mode entered while an interrupt watch stands in front of the ending signals, as an SSH
// session is set up: the watch's signals reach the watch and the process lives on; once the
// watch is gone they end the process as they would have without it. Either way the terminal is
// put back first. Each case runs in a child process, which the signal may end.
struct WatchCase {
  int signal;
  const char* name;
  bool watchGone;
};

void PrintTo(const WatchCase& c, std::ostream* os) {
  *os << c.name << (c.watchGone ? " after the watch" : " with the watch");
}

class RawModeBehindWatch : public StdinSwap, public ::testing::WithParamInterface<WatchCase> {};

TEST_P(RawModeBehindWatch, SignalGoesToTheWatchOrEndsTheProcess) {
  const WatchCase c = GetParam();
  UsePty();
  const termios before = Mode();
  auto child = [&] {
    std::atomic<int> taken{0};
    auto watch = std::make_unique<InterruptWatch>([&](const std::string& name) {
      if (name == c.name) ++taken;
    });
    auto raw = RawMode::Enter(/*interruptKey=*/true);
    if (!raw.ok()) _exit(3);
    if (c.watchGone) watch.reset();
    raise(c.signal);
    for (int i = 0; i < 60000 && taken == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    _exit(taken == 1 ? 0 : 4);  // no unwinding: only the handler can have put the terminal back
  };
  if (c.watchGone) {
    EXPECT_EXIT(child(), ::testing::KilledBySignal(c.signal), "");
  } else {
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  }
  EXPECT_TRUE(SameMode(Mode(), before));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, RawModeBehindWatch,
    ::testing::Values(WatchCase{SIGINT, "SIGINT", false}, WatchCase{SIGTERM, "SIGTERM", false},
                      WatchCase{SIGHUP, "SIGHUP", false}, WatchCase{SIGINT, "SIGINT", true},
                      WatchCase{SIGTERM, "SIGTERM", true}, WatchCase{SIGHUP, "SIGHUP", true}),
    [](const auto& info) {
      return std::string(info.param.name) + (info.param.watchGone ? "_WatchGone" : "_WatchInFront");
    });

}  // namespace
}  // namespace vkt::platform
