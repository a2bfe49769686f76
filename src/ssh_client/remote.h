#pragma once
// What runs on the target host once the connections are up: the local forwardings, then the
// interactive shell, a remote command, or nothing but the forwardings (-N); and the exit status
// the run ends with.

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "ssh/client.h"
#include "ssh_client/local_forward.h"
#include "ssh_client/session.h"

namespace vkt::ssh_client {

struct SessionPlan {
  std::string command;  // the remote command; empty: the interactive shell
  PtyChoice pty = PtyChoice::Auto;
  std::vector<ForwardSpec> forwards;
  bool noCommand = false;  // -N: no session; the forwardings until interrupted
};

// The connections a plan runs on. Through the SSH proxy, `proxy` and `proxyAddr` name its
// connection; failures are then told in that route's words.
struct Route {
  ssh::Client& target;
  const std::string& targetAddr;
  std::function<void()> breakLink;  // cuts the outermost link (Client::LinkBreaker)
  const ssh::Client* proxy = nullptr;
  const std::string* proxyAddr = nullptr;
};

// Runs the plan. The status: 0 once the interactive shell has ended (its own status stays
// remote) or -N was interrupted; a command's exit status, or 255 when the server closed its
// channel without one. A command killed by a signal is an error with the line "Error: remote
// command killed by signal TERM" (standard error) and status 128 + the signal's number (255 for
// a signal without one). A port that cannot be bound fails with its line and status 255 before
// anything runs.
Result<int> RunOnTarget(const Route& route, const SessionPlan& plan);

// A failure with a console line of its own: a text and a value joined by one blank. The value
// may carry a server's words (a refusal reason, a disconnect message).
Error ToldWith(const std::string& text, const std::string& value);

// A failure of a step: logged at error level, and the reason with what failed for the user. One
// that ended the run's credentials has been logged where it was found.
Error StepFailed(const std::string& what, const Error& e);

}  // namespace vkt::ssh_client
