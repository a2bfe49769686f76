#include "ssh_client/session.h"

#include "common/process_end.h"
#include "ssh_client/fd_streams.h"

namespace vkt::ssh_client {
namespace {

constexpr const char* kTerminalType = "xterm-256color";
constexpr uint8_t kEcho = 53;
constexpr uint8_t kInputSpeed = 128;
constexpr uint8_t kOutputSpeed = 129;
constexpr uint32_t kBaud = 14400;

}  // namespace

InteractiveTerminal prepareInteractiveSession(ssh::Session& session,
                                              std::function<void()> breakLink) {
  return InteractiveTerminal(session, std::move(breakLink));
}

InteractiveTerminal::InteractiveTerminal(ssh::Session& session, std::function<void()> breakLink)
    : session_(session), breakLink_(std::move(breakLink)) {
  session.SetStdin(FdSource(0));
  session.SetStdout(FdSink(1));
  session.SetStderr(FdSink(2));
  const ssh::TerminalModes modes = {{kEcho, 1}, {kInputSpeed, kBaud}, {kOutputSpeed, kBaud}};

  if (platform::StdinIsTerminal()) {
    // Keys reach the remote side as an xterm sends them (a Windows console delivers key events,
    // not bytes), and the input side follows the modes the remote side switches in its output.
    session.SetStdin(platform::ReadTerminalInput);
    session.SetStdout([sink = FdSink(1)](ssh::ByteView data) {
      platform::NoteTerminalOutput(
          std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
      return sink(data);
    });
    // Ctrl-C keeps interrupting until the shell runs: before that nobody would read it.
    auto raw = platform::RawMode::Enter(/*interruptKey=*/true);
    if (!raw) Abort(raw.error().message);
    raw_.emplace(std::move(*raw));
  }
  // Installed after raw mode, whose handlers would only put the terminal back and let the signal
  // end the process: this one stands in front of them until the shell runs.
  watch_ = std::make_unique<platform::InterruptWatch>(
      [this](const std::string& signal) { onInterrupt(signal); });
  if (!raw_) return;
  // From here an abort unwinds through `raw_` too: the terminal is back before the session and
  // the connections are closed.
  auto size = platform::GetTerminalSize();
  if (!size) Abort(size.error().message);
  auto pty = session.RequestPty(kTerminalType, static_cast<uint32_t>(size->rows),
                                static_cast<uint32_t>(size->columns), modes);
  abortIfInterrupted();  // the request may have failed for it, or for the broken link
  if (!pty) Abort(pty.error().message);
}

// On the watch's thread.
void InteractiveTerminal::onInterrupt(const std::string& signal) {
  if (interrupts_.load() == 0) {
    abortText_ = "ssh: interrupted by " + signal + " before the remote shell started";
    interrupts_.store(1);
    // The request waiting for the server fails with this text, and the main thread aborts.
    session_.Interrupt(abortText_);
    return;
  }
  // Again: the main thread is held up somewhere the first one could not reach. Cutting the link
  // fails every wait on the connections, and the main thread aborts with the first one's text.
  if (interrupts_.exchange(2) != 1) return;
  platform::RestoreTerminalNow();
  breakLink_();
}

void InteractiveTerminal::abortIfInterrupted() {
  if (interrupts_.load() > 0) Abort(abortText_);
}

Status InteractiveTerminal::startShell() {
  Status shell = session_.Shell();
  abortIfInterrupted();
  if (!shell) return shell;
  if (raw_) {
    if (auto forward = raw_->ForwardInterruptKey(); !forward) Abort(forward.error().message);
  }
  watch_.reset();
  abortIfInterrupted();  // one that came while the shell was being confirmed
  return shell;
}

}  // namespace vkt::ssh_client
