#pragma once
// Starting a program by name and waiting for it: the browser opener's command per platform, and
// a child process found on the executable search path, with our standard output and standard
// error and an empty standard input. posix/process.cpp and windows/process.cpp.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace vkt::platform {

struct Command {
  std::string name;               // looked up on the executable search path, unless `program`
  std::vector<std::string> args;  // each one argument, never seen by a shell
  std::string program = {};       // when set, the program file that runs, by its full path; the
                                  // command line still begins with `name`
};

// The command that opens `url` in the user's default web browser: "xdg-open" on Linux, "open"
// on macOS, the command interpreter's "start" on Windows, run from the system folder (a search
// would look in vkt.exe's folder and the working folder first). "unsupported platform"
// elsewhere.
Result<Command> BrowserOpenCommand(const std::string& url);

// The Windows command interpreter's form: "cmd" "/c" "start" and the URL with every "&" escaped
// as "^&", since cmd would otherwise end the command at the first "&" of a query.
Command CmdStartCommand(const std::string& url);

// The Windows command line for `command`: arguments joined by blanks, each quoted only when it
// holds a blank, a tab or a double quote, with the escaping rules of the C runtime's argv parser.
std::string WindowsCommandLine(const Command& command);

class ChildProcess {
 public:
  // Starts `command`. Fails when the program cannot be found or started.
  static Result<ChildProcess> Start(const Command& command);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  // Waits until the program has ended. A status other than 0 is an error ("exit status 1").
  Status Wait();

 private:
  explicit ChildProcess(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;  // the process id, or on Windows the process handle; -1 once waited
};

}  // namespace vkt::platform
