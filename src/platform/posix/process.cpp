/*
 * Starts a child process with posix_spawnp and turns its end into a Status. BrowserOpenCommand
 * gives the command that opens a URL on this platform, Start runs a Command and returns a
 * ChildProcess holding the pid, and Wait collects the exit status. A pid can be collected once, so
 * Wait and the move constructor leave -1 behind, and a later Wait on that object gets an error.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/error_text.h"

extern char** environ;

namespace vkt::platform {

Result<Command> BrowserOpenCommand(const std::string& url) {
#if defined(__APPLE__)
  return Command{"open", {url}};
#elif defined(__linux__)
  return Command{"xdg-open", {url}};
#else
  (void)url;
  return MakeError("unsupported platform");
#endif
}

namespace {
// Pairs each init with its destroy, so that both objects are released on every return from Start.
// A copy would destroy them twice.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};
}  // namespace

Result<ChildProcess> ChildProcess::Start(const Command& command) {
  std::vector<char*> argv;
  // The child sees `name` as argv[0] even when `program` names the file to run. The pointers lead
  // into `command`, which must stay unchanged until the spawn, and a null pointer has to end the
  // list.
  argv.push_back(const_cast<char*>(command.name.c_str()));
  for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  // Nothing to read from us; and none of our descriptors (the log, the listening socket) may
  // outlive us in a browser that keeps running.
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
#if defined(__APPLE__)
  // This flag closes every descriptor that the file actions don't mention, so 1 and 2 have to be
  // inherited by name.
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_CLOEXEC_DEFAULT);
  posix_spawn_file_actions_addinherit_np(&setup.actions, 1);
  posix_spawn_file_actions_addinherit_np(&setup.actions, 2);
#else
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif

  pid_t pid = -1;
  const std::string& file = command.program.empty() ? command.name : command.program;
  const int err =
      posix_spawnp(&pid, file.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  // posix_spawnp returns the error number instead of setting errno.
  if (err != 0) {
    if (err == ENOENT) {
      return MakeError("exec: \"" + command.name + "\": executable file not found in $PATH");
    }
    return MakeError("fork/exec " + command.name + ": " + ErrnoText(err));
  }
  return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}

// A child that was never waited for stays a zombie until we end, which is soon.
ChildProcess::~ChildProcess() = default;

Status ChildProcess::Wait() {
  if (handle_ < 0) return MakeError("wait: process already waited for");
  int status = 0;
  pid_t rc;
  do {
    rc = waitpid(static_cast<pid_t>(handle_), &status, 0);
  } while (rc < 0 && errno == EINTR);
  const int err = errno;
  handle_ = -1;
  if (rc < 0) return MakeError("wait: " + ErrnoText(err));
  // Exit code 0 is success and 3 gives "exit status 3"; a child ended by SIGTERM gives "signal:
  // terminated", the first letter of the system's text being lowered.
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return MakeError("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return MakeError("signal: " + name);
  }
  return MakeError("wait: unexpected status " + std::to_string(status));
}

}  // namespace vkt::platform
