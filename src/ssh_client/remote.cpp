#include "ssh_client/remote.h"

#include <atomic>
#include <memory>
#include <string_view>

#include "common/console_text.h"
#include "common/log.h"
#include "platform/interrupt.h"

namespace vkt::ssh_client {
namespace {

using common::Level;
using common::LogLine;

// The usual numbers of the signals that RFC 4254 section 6.10 names; 0 for any other.
int SignalNumber(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kSignals[] = {
      {"HUP", 1},   {"INT", 2},   {"QUIT", 3},  {"ILL", 4},   {"ABRT", 6},
      {"FPE", 8},   {"KILL", 9},  {"USR1", 10}, {"SEGV", 11}, {"USR2", 12},
      {"PIPE", 13}, {"ALRM", 14}, {"TERM", 15},
  };
  for (const auto& [signal, number] : kSignals) {
    if (signal == name) return number;
  }
  return 0;
}

// How a command ended, as the run's status.
Result<int> CommandStatus(const ssh::ExitInfo& end) {
  if (end.status) return static_cast<int>(*end.status);
  if (end.signal.empty()) return 255;  // the server did not say
  Error killed =
      Told("Error: remote command killed by signal " + common::ConsoleText(end.signal, false),
           ConsoleStream::Err);
  const int number = SignalNumber(end.signal);
  killed.status = number ? 128 + number : 255;
  return killed;
}

// A connection that broke off before the end (a protocol error, a failed re-key, a lost link)
// fails the run and leaves its reason in the log. Through the proxy, a proxy connection that
// ended is the cause (a failed re-key there): the target's connection saw only the end of its
// stream.
Error BrokeOff(const Route& route, const Error& e) {
  if (route.proxy) {
    Error cause = route.proxy->LostReason();
    if (!cause.message.empty())
      return StepFailed("the connection to the SSH proxy " + *route.proxyAddr + " broke off",
                        cause);
  }
  return StepFailed("the connection to " + route.targetAddr + " broke off", e);
}

// The session's channel refused (no session allowed, say).
Error SessionRefused(const Route& route, const Error& e) {
  if (route.proxy) return StepFailed("could not open a session on " + route.targetAddr, e);
  if (e.kind != ErrorKind::Failure) return e;
  return ToldWith("Error: Failed creating new SSH session: ", e.message);
}

// The shell or the command refused, or the terminal for it. Nothing of this reaches the log: the
// reason goes to the user alone.
Error StartRefused(const Route& route, const Error& e, const std::string& command) {
  if (e.kind != ErrorKind::Failure) return e;
  const std::string what = command.empty() ? "a remote shell" : "the remote command";
  if (route.proxy) return Wrap("could not start " + what + " on " + route.targetAddr + ": ", e);
  return ToldWith("Error: Failed to start " + what + ": ", e.message);
}

// -N: the forwardings alone, until an interrupt (SIGINT, SIGTERM, SIGHUP), which ends the run as
// asked, or the end of the connection.
Result<int> ForwardOnly(const Route& route) {
  std::atomic<bool> interrupted{false};
  platform::InterruptWatch watch([&](const std::string&) {
    interrupted = true;
    route.breakLink();
  });
  const Error why = route.target.Wait();
  if (interrupted) return 0;
  return BrokeOff(route, why);
}

}  // namespace

Error ToldWith(const std::string& text, const std::string& value) {
  return Told(text + ' ' + common::ConsoleText(value, false));
}

Error StepFailed(const std::string& what, const Error& e) {
  if (e.kind != ErrorKind::Failure) return e;
  LogLine(Level::Error, e);
  return Wrap(what + ": ", e);
}

// Clean-ups, last declared first: terminal, session, forwardings.
Result<int> RunOnTarget(const Route& route, const SessionPlan& plan) {
  std::unique_ptr<LocalForwarder> forwarder;
  if (!plan.forwards.empty()) {
    auto started = LocalForwarder::Start(route.target, plan.forwards);
    if (!started) {
      LogLine(Level::Error, started.error());
      Error refused =
          Told("Error: " + common::ConsoleText(started.error().message, false), ConsoleStream::Err);
      refused.status = 255;
      return refused;
    }
    forwarder = std::move(*started);
  }
  if (plan.noCommand) return ForwardOnly(route);

  auto session = route.target.NewSession();
  if (!session) return SessionRefused(route, session.error());
  SessionTerminal terminal(**session, route.breakLink);
  if (Status prepared = terminal.Prepare(plan.pty, plan.command); !prepared)
    return prepared.error();
  if (Status started = terminal.Start(plan.command); !started)
    return StartRefused(route, started.error(), plan.command);
  auto end = (*session)->Wait();
  if (!end) return BrokeOff(route, end.error());
  if (plan.command.empty()) return 0;
  return CommandStatus(*end);
}

}  // namespace vkt::ssh_client
