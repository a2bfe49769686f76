#pragma once
// A session's standard streams on file descriptors: raw read(2) and write(2), so bytes pass
// unchanged (on Windows the C runtime's descriptors, in the binary mode the program sets up).

#include "ssh/client.h"

namespace vkt::ssh_client {

// Reads `fd` until end of input (0), retrying interrupted reads.
ssh::InputSource FdSource(int fd);
// Writes all of each piece of output to `fd`, retrying interrupted and partial writes.
ssh::OutputSink FdSink(int fd);

// Output for a terminal: a control sequence that one piece of output leaves unfinished (ESC,
// ESC with intermediate bytes, a CSI without its final byte) is held back and goes to `sink`
// with the rest of it, in one write. A terminal waits for the rest anyway, but a console that
// draws between writes (wine's puts its cursor controls there) would break the sequence apart.
// What is still held when the output ends is dropped: no terminal would show it.
ssh::OutputSink WholeSequences(ssh::OutputSink sink);

}  // namespace vkt::ssh_client
