#include "agent/outcome.h"

#include <cstdio>
#include <string>

#include "common/console_text.h"
#include "common/log.h"

namespace vkt::agent {
namespace {

// One call per piece, flushed at once: the user (or a script) reads it while we wait. Standard
// output goes first, so that what was said before a line on standard error is read before it.
void Write(std::string_view piece, std::FILE* stream) {
  if (stream != stdout) std::fflush(stdout);
  std::fwrite(piece.data(), 1, piece.size(), stream);
  std::fflush(stream);
}

class ConsoleReporter : public common::Reporter {
 public:
  // `out`: where lines and prompts go.
  explicit ConsoleReporter(std::FILE* out = stdout) : out_(out) {}
  void Line(std::string_view text) override { Write(std::string(text) + '\n', out_); }
  void Prompt(std::string_view text) override { Write(text, out_); }
  void Notice(std::string_view text) override { Write(std::string(text) + '\n', stderr); }
  void Banner(std::string_view text) override { Write(text, stderr); }

 private:
  std::FILE* out_;
};

// The line of a failure that has no words of its own. The reason may carry a server's words (a
// disconnect message, a refusal).
std::string FailureLine(const Error& e) {
  std::string_view message = e.message;
  while (!message.empty() && message.back() == ' ') message.remove_suffix(1);
  std::string line = "Error: " + common::ConsoleText(message, false);
  if (const std::string log = common::LogFilePath(); !log.empty()) {
    line += " (details in " + log + ")";
  }
  return line;
}

}  // namespace

common::Reporter& Console() {
  static ConsoleReporter console;
  return console;
}

common::Reporter& ErrorConsole() {
  static ConsoleReporter console(stderr);
  return console;
}

int Finish(const Status& status) {
  if (status) return 0;
  const Error& e = status.error();
  switch (e.kind) {
    case ErrorKind::Abort: Write(e.message + '\n', stderr); return e.status ? e.status : 2;
    case ErrorKind::Exit:
      if (!e.line.empty()) Write(e.line + '\n', e.stream == ConsoleStream::Err ? stderr : stdout);
      return e.status ? e.status : 1;
    case ErrorKind::Credentials:
    case ErrorKind::Failure: break;
  }
  Write(FailureLine(e) + '\n', stderr);
  return e.status ? e.status : 1;
}

}  // namespace vkt::agent
