#include "session.h"

#include <memory>
#include <mutex>
#include <thread>

#include "internal/connection.h"

namespace vkt::ssh {
namespace {

constexpr size_t kCopyChunk = 64 * 1024;

// Output goes to the sink straight from the channel's buffer.
void CopyOut(const std::shared_ptr<Connection>& conn, ChannelState& ch, int s,
             const OutputSink& sink) {
  for (;;) {
    ByteView data = conn->PeekData(ch, s);
    if (data.empty()) return;
    if (!sink(data)) {
      // The local side stopped taking output: drop the rest rather than stall the connection.
      conn->Discard(ch, s);
      return;
    }
    conn->Consume(ch, s, data.size());
  }
}

// Where standard input's copier stands, for the end of the session: a copier blocked in a read
// (a terminal nobody types on) is left behind, any other is joined, so that no copier ends, and
// frees what OpenSSL keeps for each thread, while the process exits.
struct InputState {
  std::mutex mu;
  bool reading = false;
  bool over = false;  // the session has ended: no more reads, nothing more to send
};

void CopyIn(Connection::Guests& conn, ChannelState& ch, const InputSource& source,
            InputState& state) {
  std::vector<uint8_t> buf(kCopyChunk);
  for (;;) {
    {
      std::lock_guard lock(state.mu);
      if (state.over) return;
      state.reading = true;
    }
    auto n = source(buf);
    {
      std::lock_guard lock(state.mu);
      state.reading = false;
      if (state.over) return;
    }
    if (!n || *n == 0) break;
    bool written = false;
    conn.With([&](Connection& c) { written = c.WriteData(ch, ByteView(buf.data(), *n)).ok(); });
    if (!written) return;
  }
  conn.With([&](Connection& c) { c.SendEof(ch); });
}

}  // namespace

struct Session::Copiers {
  std::thread out, err, in;
  std::shared_ptr<InputState> input = std::make_shared<InputState>();
  void Join() {
    if (out.joinable()) out.join();
    if (err.joinable()) err.join();
    if (!in.joinable()) return;
    bool blocked = false;
    {
      std::lock_guard lock(input->mu);
      input->over = true;
      blocked = input->reading;
    }
    // A blocked read may last past the session's end: the copier holds the channel and the
    // connection's guests, never the connection, for as long as it runs.
    if (blocked) {
      in.detach();
    } else {
      in.join();
    }
  }
};

Session::Session(std::shared_ptr<Connection> conn, std::shared_ptr<ChannelState> ch)
    : conn_(std::move(conn)), ch_(std::move(ch)) {}

Session::~Session() {
  Close();
  if (copiers_) copiers_->Join();
}

void Session::Close() { conn_->CloseChannel(*ch_); }

void Session::Interrupt(const std::string& reason) { ch_->Interrupt(reason); }

void Session::SetStdin(InputSource source) { stdin_ = std::move(source); }
void Session::SetStdout(OutputSink sink) { stdout_ = std::move(sink); }
void Session::SetStderr(OutputSink sink) { stderr_ = std::move(sink); }

namespace {

// Columns and rows, then the pixel sizes as eight times those.
Writer& Dimensions(Writer& w, uint32_t rows, uint32_t cols) {
  return w.U32(cols).U32(rows).U32(cols * 8).U32(rows * 8);
}

}  // namespace

Status Session::RequestPty(const std::string& term, uint32_t rows, uint32_t cols,
                           const TerminalModes& modes) {
  Writer encoded;
  for (const auto& [op, value] : modes) encoded.Byte(op).U32(value);
  encoded.Byte(0);
  Writer w;
  Dimensions(w.String(term), rows, cols).String(encoded.bytes());
  return conn_->SendRequest(*ch_, "pty-req", true, w.bytes());
}

Status Session::WindowChange(uint32_t rows, uint32_t cols) {
  Writer w;
  return conn_->SendRequest(*ch_, "window-change", false, Dimensions(w, rows, cols).bytes());
}

Status Session::Shell() { return Start("shell", "", false); }
Status Session::Exec(const std::string& command) { return Start("exec", command, true); }

Status Session::Start(const std::string& request, const std::string& arg, bool withArg) {
  if (copiers_) return MakeError("ssh: session already started");
  // Output nobody takes is dropped as it arrives.
  if (!stdout_) conn_->Discard(*ch_, ChannelState::kStdout);
  if (!stderr_) conn_->Discard(*ch_, ChannelState::kStderr);
  Writer w;
  if (withArg) w.String(arg);
  if (auto st = conn_->SendRequest(*ch_, request, true, w.bytes()); !st) return st;
  copiers_ = std::make_unique<Copiers>();
  if (stdout_)
    copiers_->out = std::thread(CopyOut, conn_, std::ref(*ch_), ChannelState::kStdout, stdout_);
  if (stderr_)
    copiers_->err = std::thread(CopyOut, conn_, std::ref(*ch_), ChannelState::kStderr, stderr_);
  if (stdin_) {
    copiers_->in = std::thread([guests = conn_->guests(), ch = ch_, source = stdin_,
                                state = copiers_->input] { CopyIn(*guests, *ch, source, *state); });
  } else {
    conn_->SendEof(*ch_);
  }
  return {};
}

Result<ExitInfo> Session::Wait() {
  auto exit = ch_->WaitClosed();
  if (copiers_) copiers_->Join();
  if (!exit) {
    // The reason keeps its kind: a host CA file that became unusable in a re-key is still a
    // credential failure.
    const Error reason = conn_->LostReason();
    const char* lost = "ssh: connection lost before the session ended";
    if (reason.message.empty()) return MakeError(lost, reason.kind);
    return Wrap(std::string(lost) + ": ", reason);
  }
  return *exit;
}

}  // namespace vkt::ssh
