#include "platform/process.h"

namespace vkt::platform {

Command CmdStartCommand(const std::string& url) {
  std::string escaped;
  for (char c : url) {
    if (c == '&') escaped += '^';
    escaped += c;
  }
  return Command{"cmd", {"/c", "start", escaped}};
}

namespace {
// One argument as the C runtime's argv parser reads it back: backslashes are literal except
// before a double quote, where they and the quote are escaped.
std::string QuoteWindowsArg(const std::string& arg) {
  if (arg.empty()) return "\"\"";
  bool special = false;
  bool space = false;
  for (char c : arg) {
    if (c == '"' || c == '\\') special = true;
    if (c == ' ' || c == '\t') space = true;
  }
  if (!special && !space) return arg;
  std::string out;
  if (space) out += '"';
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else {
      if (c == '"') out.append(slashes + 1, '\\');
      slashes = 0;
    }
    out += c;
  }
  if (space) {
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}
}  // namespace

std::string WindowsCommandLine(const Command& command) {
  std::string line = QuoteWindowsArg(command.name);
  for (const std::string& arg : command.args) line += " " + QuoteWindowsArg(arg);
  return line;
}

}  // namespace vkt::platform
