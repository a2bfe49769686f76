#pragma once
// The operating system's TCP sockets as the engine uses them, kept apart so the engine runs on
// POSIX sockets (posix/socket.cpp) and on Winsock (windows/socket.cpp) alike. Error texts are the
// system's reason alone ("connection refused"); the caller says what failed.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"
#include "wire.h"

namespace vkt::ssh::sock {

using Socket = std::intptr_t;  // a descriptor, or a Winsock SOCKET

// Resolves host and port and connects to the first address that takes the connection, with
// Nagle's algorithm off, not inherited by child processes. Blocks as long as the system lets it.
Result<Socket> Connect(const std::string& host, const std::string& port);

// Up to buf.size() bytes, at least one; 0 at the end of the stream.
Result<size_t> Receive(Socket s, std::span<uint8_t> buf);

// Some of data, at least one byte; never raises a signal on a connection the peer has closed.
Result<size_t> Send(Socket s, ByteView data);

// Whether Receive would return at once (data, the end or an error are there), waiting up to
// `within` for that.
bool Pending(Socket s, std::chrono::milliseconds within);

// Ends both directions; a Receive blocked in another thread returns. The socket stays valid.
void Shutdown(Socket s);

void Close(Socket s);

}  // namespace vkt::ssh::sock
