#pragma once
// The local side of a session: the program's standard streams wired to the remote shell or
// command and, for a pseudo-terminal on a terminal, raw mode and a pseudo-terminal of the same
// size that follows the window's.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/interrupt.h"
#include "platform/terminal.h"
#include "ssh/client.h"

namespace vkt::ssh_client {

// Whether the session asks for a pseudo-terminal: Auto for the interactive shell when standard
// input is a terminal (never for a command), or always (-t), or never (-T).
enum class PtyChoice { Auto, Always, Never };

// The terminal of a session being started, and the way out while the server has not yet
// started the shell or command: until then the interrupt key (Ctrl-C), SIGINT, SIGTERM and SIGHUP
// make the waiting step fail with an error of kind Abort (exit status 2), which the caller returns
// through its clean-ups. Should the run not get there, because a server holds up more than the
// request (a key exchange it never finishes), a second one puts the terminal back and breaks the
// connection's link, so that whatever waits on it fails and the abort goes on. Destroying it puts
// the terminal back, so the caller declares it after the session and the connections: it goes
// first.
class SessionTerminal {
 public:
  SessionTerminal(const SessionTerminal&) = delete;
  SessionTerminal& operator=(const SessionTerminal&) = delete;

  // Wires the streams and the watch; Prepare() does the rest.
  SessionTerminal(ssh::Session& session, std::function<void()> breakLink);
  ~SessionTerminal();

  // Requests a pseudo-terminal when `choice` asks for one for a shell (empty `command`) or this
  // command: on a terminal of its size, with standard input in raw mode; without a terminal of
  // the default size. Raw mode, the size or the pseudo-terminal not to be had, or an interrupt,
  // is an error of kind Abort.
  Status Prepare(PtyChoice choice, const std::string& command);
  // Asks for the shell, or the command when there is one. Once it runs, the interrupt key goes
  // to the remote side like any other, and in raw mode every new size of the window follows.
  // Until then, in raw mode, the remote side's output is held back: whatever a user sees it
  // write, the interrupt key reaches it.
  Status Start(const std::string& command);

 private:
  struct WayOut;      // what the watch's thread acts on, kept by the watch
  struct OutputGate;  // holds the output back, kept by the session's output sinks
  // The abort of an interrupt that came, if one did.
  Status Interrupted();

  // The watch, in place before raw mode so that no signal finds raw mode without it. Gone
  // before the shell ran, the run is ending early (an abort, a failed start) and its clean-ups
  // may be held up by the server: the watch then stays for the rest of the process, so that no
  // signal ends the run before its line is written, and each one cuts the link.
  struct Watch {
    std::shared_ptr<WayOut> wayOut;
    std::unique_ptr<platform::InterruptWatch> watch;
    ~Watch();
  };

  ssh::Session& session_;
  Watch watch_;
  std::shared_ptr<OutputGate> gate_;
  std::optional<platform::RawMode> raw_;         // after watch_: goes first
  std::optional<platform::ResizeWatch> resize_;  // after raw_: goes before it
};

// `breakLink` of the terminal cuts the outermost connection the session runs over
// (Client::LinkBreaker): the last resort of a second interrupt, which may come until the process
// ends.

}  // namespace vkt::ssh_client
