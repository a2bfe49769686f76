#pragma once
// The local side of the interactive session: the program's standard streams wired to the remote
// shell and, on a terminal, raw mode and a pseudo-terminal of the same size.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/interrupt.h"
#include "platform/terminal.h"
#include "ssh/client.h"

namespace vkt::ssh_client {

// The terminal of a session being started, and the way out while the server has not yet
// started the shell: until then the interrupt key (Ctrl-C), SIGINT, SIGTERM and SIGHUP make the
// waiting step fail with an error of kind Abort (exit status 2), which the caller returns through
// its clean-ups. Should the run not get there, because a
// server holds up more than the request (a key exchange it never finishes), a second one puts the
// terminal back and breaks the connection's link, so that whatever waits on it fails and the
// abort goes on. Destroying it puts the terminal back, so the caller declares it after the
// session and the connections: it goes first.
class InteractiveTerminal {
 public:
  InteractiveTerminal(const InteractiveTerminal&) = delete;
  InteractiveTerminal& operator=(const InteractiveTerminal&) = delete;

  // Wires the streams and the watch; prepare() does the rest.
  InteractiveTerminal(ssh::Session& session, std::function<void()> breakLink);

  // When standard input is a terminal, switches it to raw mode and requests a pseudo-terminal of
  // its size. Raw mode, the size or the pseudo-terminal not to be had, or an interrupt, is an
  // error of kind Abort.
  Status prepare();
  // Asks for the shell. Once it runs, the interrupt key goes to the remote side like any other.
  Status startShell();

 private:
  struct WayOut;  // what the watch's thread acts on, kept by the watch
  // The abort of an interrupt that came, if one did.
  Status interrupted();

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
  std::optional<platform::RawMode> raw_;  // after watch_: goes first
};

// `breakLink` of the terminal cuts the outermost connection the session runs over
// (Client::LinkBreaker): the last resort of a second interrupt, which may come until the process
// ends.

}  // namespace vkt::ssh_client
