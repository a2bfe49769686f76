#pragma once
// The local side of the interactive session: the program's standard streams wired to the remote
// shell and, on a terminal, raw mode and a pseudo-terminal of the same size.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "platform/interrupt.h"
#include "platform/terminal.h"
#include "ssh/client.h"

namespace vkt::ssh_client {

// The terminal of a session being started, and the way out while the server has not yet
// started the shell: until then the interrupt key (Ctrl-C), SIGINT, SIGTERM and SIGHUP abort the
// run (exit status 2) through the caller's clean-ups; should the run not get there, because the
// server holds up the request itself, a second one ends it at once, terminal restored.
// Destroying it puts the terminal back, so the caller declares it after the session and the
// connections: it goes first.
class InteractiveTerminal {
 public:
  InteractiveTerminal(const InteractiveTerminal&) = delete;
  InteractiveTerminal& operator=(const InteractiveTerminal&) = delete;

  // Asks for the shell. Once it runs, the interrupt key goes to the remote side like any other.
  Status startShell();

 private:
  friend InteractiveTerminal prepareInteractiveSession(ssh::Session& session);
  explicit InteractiveTerminal(ssh::Session& session);
  void onInterrupt(const std::string& signal);
  // Aborts when an interrupt came.
  void abortIfInterrupted();

  ssh::Session& session_;
  std::optional<platform::RawMode> raw_;
  std::atomic<int> interrupts_{0};
  std::string abortText_;                        // written before the first interrupt is counted
  std::unique_ptr<platform::InterruptWatch> watch_;  // after raw_: goes first
};

// Wires the streams and, when standard input is a terminal, switches it to raw mode and requests
// a pseudo-terminal. When raw mode, the size or the pseudo-terminal cannot be had, or the user
// interrupts, the terminal is put back and the run aborts (exit status 2) through the caller's
// clean-ups.
InteractiveTerminal prepareInteractiveSession(ssh::Session& session);

}  // namespace vkt::ssh_client
