#pragma once
// The byte stream a connection runs over: a TCP socket, or a channel of another connection (the
// jump), so a second handshake through a proxy is end to end.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "wire.h"

namespace vkt::ssh {

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads up to buf.size() bytes; blocks until at least one byte is there. 0 means end of stream.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Whether a Read would return at once, or once `within` has passed; false when that cannot be
  // told cheaply. A reader that hands data on to other threads wakes them before it would wait,
  // and may let them sleep while more is there or on its way.
  virtual bool Ready(std::chrono::milliseconds /*within*/) { return false; }
  // Writes all of data. With `wait` (bulk data) the write may wait for what holds the stream up
  // (a key exchange of the connection a channel stream runs over); without, the data is held
  // back there instead, so that a small message is never stuck behind a stalled peer.
  virtual Status Write(ByteView data, bool wait) = 0;
  // Ends the stream in both directions; a Read blocked in another thread returns.
  virtual void Close() = 0;
  // Ends our direction alone where the stream can (a channel's EOF): the peer reads the end, and
  // Read goes on. Others end both.
  virtual void CloseWrite() { Close(); }
};

// Opens a TCP connection to "host:port" (IPv6 literals may be bracketed). No time limit of our
// own: the connect waits as long as the operating system lets it.
Result<std::unique_ptr<Stream>> DialTcp(const std::string& address);

}  // namespace vkt::ssh
