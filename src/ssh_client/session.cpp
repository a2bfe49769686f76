#include "ssh_client/session.h"

#include <condition_variable>
#include <mutex>

#include "ssh_client/fd_streams.h"

namespace vkt::ssh_client {
namespace {

constexpr const char* kTerminalType = "xterm-256color";
// A pseudo-terminal asked for without a terminal here (-t with input from elsewhere).
constexpr platform::TerminalSize kDefaultSize{80, 24};
constexpr uint8_t kEcho = 53;
constexpr uint8_t kInputSpeed = 128;
constexpr uint8_t kOutputSpeed = 129;
constexpr uint32_t kBaud = 14400;

// A watch kept past its terminal, for the rest of the process (see SessionTerminal::Watch).
platform::InterruptWatch* gKeptWatch = nullptr;

}  // namespace

// Shared by the watch's thread and the main thread; the session only while the terminal exists.
struct SessionTerminal::WayOut {
  std::mutex mu;
  int interrupts = 0;
  std::string abortText;       // set by the first interrupt
  std::string what = "shell";  // what is being started
  ssh::Session* session = nullptr;
  std::function<void()> breakLink;

  // On the watch's thread.
  void OnInterrupt(const std::string& signal) {
    {
      std::lock_guard lock(mu);
      if (interrupts++ == 0) {
        abortText = "ssh: interrupted by " + signal + " before the remote " + what + " started";
        // The request waiting for the server fails with this text, and the main thread aborts.
        if (session) {
          session->Interrupt(abortText);
          return;
        }
      }
    }
    // Again, or with the terminal gone: the main thread is held up somewhere the first one could
    // not reach, or in the clean-ups of a run that is ending. Cutting the link fails every wait
    // on the connections, and the main thread ends the run.
    platform::RestoreTerminalNow();
    breakLink();
  }
};

// Open once the shell or command runs, or when the terminal goes; the output sinks wait for it.
struct SessionTerminal::OutputGate {
  std::mutex mu;
  std::condition_variable opened;
  bool open = false;

  void Open() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    opened.notify_all();
  }
  void WaitOpen() {
    std::unique_lock lock(mu);
    opened.wait(lock, [this] { return open; });
  }
};

SessionTerminal::Watch::~Watch() {
  if (!watch) return;  // the shell runs
  {
    std::lock_guard lock(wayOut->mu);
    wayOut->session = nullptr;
  }
  gKeptWatch = watch.release();
}

SessionTerminal::SessionTerminal(ssh::Session& session, std::function<void()> breakLink)
    : session_(session),
      watch_{std::make_shared<WayOut>(), nullptr},
      gate_(std::make_shared<OutputGate>()) {
  watch_.wayOut->session = &session;
  watch_.wayOut->breakLink = std::move(breakLink);
  // In place before raw mode, whose handlers pass its signals on to it: no signal finds raw mode
  // without it.
  watch_.watch = std::make_unique<platform::InterruptWatch>(
      [wayOut = watch_.wayOut](const std::string& signal) { wayOut->OnInterrupt(signal); });
  session.SetStdin(FdSource(0));
  session.SetStdout(FdSink(1));
  session.SetStderr(FdSink(2));
}

// Output held back is written once the session's clean-ups let its copier go on.
SessionTerminal::~SessionTerminal() { gate_->Open(); }

Status SessionTerminal::Prepare(PtyChoice choice, const std::string& command) {
  {
    std::lock_guard lock(watch_.wayOut->mu);
    if (!command.empty()) watch_.wayOut->what = "command";
  }
  const bool terminal = platform::StdinIsTerminal();
  if (choice == PtyChoice::Never || (choice == PtyChoice::Auto && (!command.empty() || !terminal)))
    return {};
  ssh::Session& session = session_;
  if (terminal) {
    // Keys reach the remote side as an xterm sends them (a Windows console delivers key events,
    // not bytes), and the input side follows the modes the remote side switches in its output.
    session.SetStdin(platform::ReadTerminalInput);
    session.SetStdout(WholeSequences([gate = gate_, sink = FdSink(1)](ssh::ByteView data) {
      gate->WaitOpen();
      platform::NoteTerminalOutput(
          std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
      return sink(data);
    }));
    session.SetStderr([gate = gate_, sink = FdSink(2)](ssh::ByteView data) {
      gate->WaitOpen();
      return sink(data);
    });
    // Ctrl-C keeps interrupting until the shell runs: before that nobody would read it.
    auto raw = platform::RawMode::Enter(/*interruptKey=*/true);
    if (!raw) return MakeError(raw.error().message, ErrorKind::Abort);
    raw_.emplace(std::move(*raw));
  }
  // From here an abort goes back through `raw_` too: the terminal is back before the session and
  // the connections are closed.
  auto size = raw_ ? platform::GetTerminalSize() : Result<platform::TerminalSize>(kDefaultSize);
  if (!size) return MakeError(size.error().message, ErrorKind::Abort);
  const ssh::TerminalModes modes = {{kEcho, 1}, {kInputSpeed, kBaud}, {kOutputSpeed, kBaud}};
  auto pty = session.RequestPty(kTerminalType, static_cast<uint32_t>(size->rows),
                                static_cast<uint32_t>(size->columns), modes);
  // The request may have failed for an interrupt, or for the link it broke.
  if (Status st = Interrupted(); !st) return st;
  if (!pty) return MakeError(pty.error().message, ErrorKind::Abort);
  return {};
}

Status SessionTerminal::Interrupted() {
  std::lock_guard lock(watch_.wayOut->mu);
  if (watch_.wayOut->interrupts == 0) return {};
  return MakeError(watch_.wayOut->abortText, ErrorKind::Abort);
}

Status SessionTerminal::Start(const std::string& command) {
  Status started = command.empty() ? session_.Shell() : session_.Exec(command);
  if (Status st = Interrupted(); !st) return st;
  if (!started) return started;
  if (raw_) {
    if (auto forward = raw_->ForwardInterruptKey(); !forward) {
      return MakeError(forward.error().message, ErrorKind::Abort);
    }
    // A full-screen program draws for the size the window has now.
    resize_.emplace([&session = session_](platform::TerminalSize size) {
      (void)session.WindowChange(static_cast<uint32_t>(size.rows),
                                 static_cast<uint32_t>(size.columns));
    });
  }
  gate_->Open();
  watch_.watch.reset();
  return Interrupted();  // one that came while the shell or command was being confirmed
}

}  // namespace vkt::ssh_client
