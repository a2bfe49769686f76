#pragma once
// The local side of the interactive session: the program's standard streams wired to the remote
// shell and, on a terminal, raw mode and a pseudo-terminal of the same size.

#include <optional>

#include "platform/terminal.h"
#include "ssh/client.h"

namespace vkt::ssh_client {

// Wires the streams and, when standard input is a terminal, switches it to raw mode and requests
// a pseudo-terminal. The returned guard (empty without a terminal) puts the terminal back when
// destroyed, so the caller declares it after the session and the connections: it goes first.
// When raw mode, the size or the pseudo-terminal cannot be had, the terminal is put back and the
// run aborts (exit status 2) through the caller's clean-ups.
std::optional<platform::RawMode> prepareInteractiveSession(ssh::Session& session);

}  // namespace vkt::ssh_client
