#include "ssh_client/session.h"

#include "common/process_end.h"

namespace vkt::ssh_client {
namespace {

constexpr const char* kTerminalType = "xterm-256color";
constexpr uint8_t kEcho = 53;
constexpr uint8_t kInputSpeed = 128;
constexpr uint8_t kOutputSpeed = 129;
constexpr uint32_t kBaud = 14400;

}  // namespace

std::optional<platform::RawMode> prepareInteractiveSession(ssh::Session& session) {
  session.SetStdin(ssh::FdSource(0));
  session.SetStdout(ssh::FdSink(1));
  session.SetStderr(ssh::FdSink(2));
  const ssh::TerminalModes modes = {{kEcho, 1}, {kInputSpeed, kBaud}, {kOutputSpeed, kBaud}};

  if (!platform::StdinIsTerminal()) return std::nullopt;
  // Keys reach the remote side as an xterm sends them (a Windows console delivers key events,
  // not bytes), and the input side follows the modes the remote side switches in its output.
  session.SetStdin(platform::ReadTerminalInput);
  session.SetStdout([sink = ssh::FdSink(1)](ssh::ByteView data) {
    platform::NoteTerminalOutput(
        std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    return sink(data);
  });
  auto raw = platform::RawMode::Enter();
  if (!raw) Abort(raw.error().message);
  // From here an abort unwinds through `raw` first: the terminal is back before the session and
  // the connections are closed.
  auto size = platform::GetTerminalSize();
  if (!size) Abort(size.error().message);
  auto pty = session.RequestPty(kTerminalType, static_cast<uint32_t>(size->rows),
                                static_cast<uint32_t>(size->columns), modes);
  if (!pty) Abort(pty.error().message);
  return std::move(*raw);
}

}  // namespace vkt::ssh_client
