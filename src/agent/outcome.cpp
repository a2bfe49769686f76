#include "agent/outcome.h"

#include <cstdio>
#include <string>

#include "common/console_text.h"
#include "common/log.h"
#include "common/process_end.h"

namespace vkt::agent {
namespace {

class ConsoleReporter : public common::Reporter {
 public:
  void Line(std::string_view text) override { Write(std::string(text) + '\n'); }
  void Prompt(std::string_view text) override { Write(std::string(text)); }
  void Notice(std::string_view text) override { Write(std::string(text) + '\n', stderr); }

 private:
  // One call per piece, flushed at once: the user (or a script) reads it while we wait.
  static void Write(const std::string& piece, std::FILE* stream = stdout) {
    std::fwrite(piece.data(), 1, piece.size(), stream);
    std::fflush(stream);
  }
};

}  // namespace

common::Reporter& Console() {
  static ConsoleReporter console;
  return console;
}

void Finish(const Status& status) {
  if (status) return;
  const Error& e = status.error();
  switch (e.kind) {
    case ErrorKind::Abort: Abort(e.message);
    case ErrorKind::Exit: Exit();
    case ErrorKind::Credentials:
    case ErrorKind::Failure: break;
  }
  // The reason may carry a server's words (a disconnect message, a refusal).
  std::string_view message = e.message;
  while (!message.empty() && message.back() == ' ') message.remove_suffix(1);
  std::string line = "Error: " + common::ConsoleText(message, false);
  if (const std::string log = common::LogFilePath(); !log.empty()) {
    line += " (details in " + log + ")";
  }
  line += '\n';
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  Exit();
}

}  // namespace vkt::agent
