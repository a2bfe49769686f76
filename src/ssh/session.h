#pragma once
// Sessions (RFC 4254 section 6): a remote shell or command on a channel of a connection, with
// its standard streams copied by threads of their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "wire.h"

namespace vkt::ssh {

// Reads standard input for a session: returns the bytes read, 0 at end of input.
using InputSource = std::function<Result<size_t>(std::span<uint8_t>)>;
// Takes a session's output.
using OutputSink = std::function<Status(ByteView)>;

// Terminal modes for a pseudo-terminal request: opcode and value (RFC 4254 section 8).
using TerminalModes = std::vector<std::pair<uint8_t, uint32_t>>;

// How a remote command ended. Exactly one of status and signal is set, or neither when the
// server closed the channel without saying.
struct ExitInfo {
  std::optional<uint32_t> status;
  std::string signal;  // e.g. "TERM"
  bool coreDumped = false;
  std::string message;
};

class Connection;
class ChannelState;

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Pixel sizes are sent as eight times the columns and rows.
  Status RequestPty(const std::string& term, uint32_t rows, uint32_t cols,
                    const TerminalModes& modes);
  // The terminal's new size, once the session runs (RFC 4254 section 6.7); no reply is asked
  // for. Pixel sizes as in RequestPty.
  Status WindowChange(uint32_t rows, uint32_t cols);
  // Wire the streams before Shell or Exec; unset outputs are discarded, an unset input sends
  // end of data at once.
  void SetStdin(InputSource source);
  void SetStdout(OutputSink sink);
  void SetStderr(OutputSink sink);
  Status Shell();
  Status Exec(const std::string& command);
  // Blocks until the server closed the channel and the outputs are drained. The thread copying
  // standard input is not waited for. Fails with the connection's reason for ending when it
  // ended first.
  Result<ExitInfo> Wait();
  void Close();
  // Makes a request waiting for the server's reply (RequestPty, Shell, Exec), and any later one,
  // fail with `reason`: the way out when the server does not answer. Safe from any thread.
  void Interrupt(const std::string& reason);

 private:
  friend class Client;
  Session(std::shared_ptr<Connection> conn, std::shared_ptr<ChannelState> ch);
  Status Start(const std::string& request, const std::string& arg, bool withArg);

  std::shared_ptr<Connection> conn_;
  std::shared_ptr<ChannelState> ch_;
  InputSource stdin_;
  OutputSink stdout_, stderr_;
  struct Copiers;
  std::unique_ptr<Copiers> copiers_;
};

}  // namespace vkt::ssh
