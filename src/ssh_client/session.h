#pragma once
// The local side of the interactive session: the program's standard streams wired to the remote
// shell and, on a terminal, raw mode and a pseudo-terminal of the same size.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/interrupt.h"
#include "platform/terminal.h"
#include "ssh/client.h"

namespace vkt::ssh_client {

// The terminal of a session being started, and the way out while the server has not yet
// started the shell: until then the interrupt key (Ctrl-C), SIGINT, SIGTERM and SIGHUP abort the
// run (exit status 2) through the caller's clean-ups. Should the run not get there, because a
// server holds up more than the request (a key exchange it never finishes), a second one puts the
// terminal back and breaks the connection's link, so that whatever waits on it fails and the
// abort goes on. Destroying it puts the terminal back, so the caller declares it after the
// session and the connections: it goes first.
class InteractiveTerminal {
 public:
  InteractiveTerminal(const InteractiveTerminal&) = delete;
  InteractiveTerminal& operator=(const InteractiveTerminal&) = delete;

  // Asks for the shell. Once it runs, the interrupt key goes to the remote side like any other.
  Status startShell();

 private:
  friend InteractiveTerminal prepareInteractiveSession(ssh::Session& session,
                                                      std::function<void()> breakLink);
  InteractiveTerminal(ssh::Session& session, std::function<void()> breakLink);
  void onInterrupt(const std::string& signal);
  // Aborts when an interrupt came.
  void abortIfInterrupted();

  ssh::Session& session_;
  std::function<void()> breakLink_;
  std::optional<platform::RawMode> raw_;
  std::atomic<int> interrupts_{0};
  std::string abortText_;                        // written before the first interrupt is counted
  std::unique_ptr<platform::InterruptWatch> watch_;  // after raw_: goes first
};

// Wires the streams and, when standard input is a terminal, switches it to raw mode and requests
// a pseudo-terminal. When raw mode, the size or the pseudo-terminal cannot be had, or the user
// interrupts, the terminal is put back and the run aborts (exit status 2) through the caller's
// clean-ups. `breakLink` cuts the outermost connection the session runs over (Client::BreakLink):
// the last resort of a second interrupt.
InteractiveTerminal prepareInteractiveSession(ssh::Session& session, std::function<void()> breakLink);

}  // namespace vkt::ssh_client
