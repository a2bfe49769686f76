#pragma once
// A session's standard streams on file descriptors: raw read(2) and write(2), so bytes pass
// unchanged (on Windows the C runtime's descriptors, in the binary mode the program sets up).

#include "ssh/client.h"

namespace vkt::ssh_client {

// Reads `fd` until end of input (0), retrying interrupted reads.
ssh::InputSource FdSource(int fd);
// Writes all of each piece of output to `fd`, retrying interrupted and partial writes.
ssh::OutputSink FdSink(int fd);

}  // namespace vkt::ssh_client
