#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "base/wiped.h"

namespace vkt::platform {
namespace {

constexpr int kStdin = 0;

Error ErrnoError(int err) { return MakeError(std::strerror(err)); }

// While the terminal is in a changed mode, a signal that ends the process (hang-up, kill request,
// a quit key during a password read, output into a closed pipe) must not leave it that way: the
// handler puts the saved mode back and lets the signal take its default course. A signal that a
// handler took before raw mode (an interrupt watch) goes on to it instead.
constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE};
termios gSignalRestore;
// Read by the handler and by RestoreTerminalNow on another thread (an interrupt watch's) while the
// main thread disarms; lock-free, so that a signal handler may read it too.
std::atomic<bool> gSignalRestoreArmed{false};
static_assert(std::atomic<bool>::is_always_lock_free);
struct sigaction gPreviousActions[sizeof(kEndingSignals) / sizeof(int)];

void RestoreAndReraise(int sig) {
  if (gSignalRestoreArmed) tcsetattr(kStdin, TCSANOW, &gSignalRestore);
  size_t i = 0;
  while (kEndingSignals[i] != sig) ++i;
  const struct sigaction& before = gPreviousActions[i];
  if (!(before.sa_flags & SA_SIGINFO) && before.sa_handler != SIG_DFL &&
      before.sa_handler != SIG_IGN) {
    before.sa_handler(sig);
    return;
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

void ArmSignalRestore(const termios& saved) {
  gSignalRestore = saved;
  gSignalRestoreArmed = true;
  struct sigaction action {};
  action.sa_handler = RestoreAndReraise;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    sigaction(kEndingSignals[i], &action, &gPreviousActions[i]);
  }
}

void DisarmSignalRestore() {
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    sigaction(kEndingSignals[i], &gPreviousActions[i], nullptr);
  }
  gSignalRestoreArmed = false;
}

Result<termios> CurrentMode() {
  termios mode{};
  if (tcgetattr(kStdin, &mode) != 0) return ErrnoError(errno);
  return mode;
}

Status SetMode(const termios& mode) {
  // Retry on a signal: the mode must not silently stay as it was.
  while (tcsetattr(kStdin, TCSANOW, &mode) != 0) {
    if (errno != EINTR) return ErrnoError(errno);
  }
  return {};
}

}  // namespace

void RestoreTerminalNow() {
  if (gSignalRestoreArmed) tcsetattr(kStdin, TCSANOW, &gSignalRestore);
}

bool StdinIsTerminal() { return isatty(kStdin) == 1; }

Result<size_t> ReadTerminalInput(std::span<uint8_t> buf) {
  for (;;) {
    const ssize_t n = read(kStdin, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return ErrnoError(errno);
  }
}

void NoteTerminalOutput(std::string_view) {}

Result<TerminalSize> GetTerminalSize() {
  winsize ws{};
  if (ioctl(kStdin, TIOCGWINSZ, &ws) != 0) return ErrnoError(errno);
  return TerminalSize{ws.ws_col, ws.ws_row};
}

struct RawMode::Saved {
  termios mode;
};

RawMode::RawMode(std::unique_ptr<Saved> saved) : saved_(std::move(saved)) {}
RawMode::RawMode(RawMode&&) noexcept = default;
RawMode::~RawMode() { (void)Restore(); }

Result<RawMode> RawMode::Enter(bool interruptKey) {
  auto before = CurrentMode();
  if (!before) return before.error();
  termios raw = *before;
  cfmakeraw(&raw);  // no echo, no line editing, no signal keys, no input or output translation
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (interruptKey) {
    raw.c_lflag |= ISIG;
    raw.c_cc[VQUIT] = _POSIX_VDISABLE;
    raw.c_cc[VSUSP] = _POSIX_VDISABLE;
  }
  ArmSignalRestore(*before);
  if (auto set = SetMode(raw); !set) {
    DisarmSignalRestore();
    return set.error();
  }
  return RawMode(std::make_unique<Saved>(Saved{*before}));
}

Status RawMode::ForwardInterruptKey() {
  auto mode = CurrentMode();
  if (!mode) return mode.error();
  mode->c_lflag &= ~static_cast<tcflag_t>(ISIG);
  return SetMode(*mode);
}

Status RawMode::Restore() {
  if (!saved_) return {};
  Status status = SetMode(saved_->mode);
  DisarmSignalRestore();
  saved_.reset();
  return status;
}

Result<std::string> ReadPassword() {
  auto before = CurrentMode();
  if (!before) return before.error();
  termios quiet = *before;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  ArmSignalRestore(*before);
  if (auto set = SetMode(quiet); !set) {
    DisarmSignalRestore();
    return set.error();
  }

  // Reserved once and never grown, so that no copy of what was typed is left where a growing
  // buffer used to be; the caller wipes the result.
  std::string line;
  line.reserve(kMaxPassword);
  Result<std::string> result = EndOfStream();
  char c = 0;
  for (;;) {
    ssize_t n = read(kStdin, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = ErrnoError(errno);
      break;
    }
    if (n == 0) {
      if (!line.empty()) result = std::move(line);
      break;
    }
    if (c == '\n') {
      result = std::move(line);
      break;
    }
    if (c == '\b') {
      if (!line.empty()) line.pop_back();
    } else if (c != '\r') {
      if (line.size() == kMaxPassword) {
        result = MakeError("longer than " + std::to_string(kMaxPassword) + " bytes");
        break;
      }
      line.push_back(c);
    }
  }
  Wipe(line);
  OPENSSL_cleanse(&c, sizeof c);
  (void)SetMode(*before);
  DisarmSignalRestore();
  return result;
}

}  // namespace vkt::platform
