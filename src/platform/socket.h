#pragma once
// Finding a TCP port that is free on the loopback interface. posix/socket.cpp and
// windows/socket.cpp.

#include "ssh/result.h"

namespace vkt::platform {

// Binds a TCP socket to port 0 on 127.0.0.1, reads the port that the system assigned and closes
// the socket again, so that the port is free for whoever binds it next.
Result<int> FindFreeLoopbackPort();

}  // namespace vkt::platform
