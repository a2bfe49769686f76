#include "common/log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "base/quote.h"
#include "platform/file.h"
#include "platform/time.h"

namespace vkt::common {
namespace {

using base::Quote;

struct Logger {
  std::mutex mu;
  int fd = -1;
  std::string path;
};

// Never destroyed: threads nobody waits for (the browser opener, the standard-input copier) may
// still log while the process ends.
Logger& TheLogger() {
  static Logger* logger = new Logger;
  return *logger;
}

// Entries at trace level are below the logger's level (debug) and never written.
constexpr Level kLevel = Level::Debug;

const char* LevelWord(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

bool IsBareChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
}

std::string FieldValue(std::string_view text) {
  for (char c : text) {
    if (!IsBareChar(c)) return Quote(text);
  }
  return std::string(text);
}

void WriteLine(const std::string& line) {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  if (logger.fd < 0) return;
  // One write call per line keeps lines whole; a short write counts as a failure.
  const auto n = platform::WriteDescriptor(logger.fd, line);
  if (n && *n == line.size()) return;
  const std::string reason = n ? "short write" : "write " + logger.path + ": " + n.error().message;
  (void)platform::WriteDescriptor(2, "Failed to write to log, " + reason + "\n");
}

}  // namespace

void SetLogOutput(int fd, std::string path) {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  if (logger.fd >= 0 && logger.fd != fd) platform::CloseDescriptor(logger.fd);
  logger.fd = fd;
  logger.path = std::move(path);
}

std::string LogFilePath() {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  return logger.path;
}

std::string FormatLogLine(const std::tm& localTime, Level level, std::string_view message) {
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &localTime);
  std::string line = "time=" + FieldValue(stamp) + " level=" + LevelWord(level);
  if (!message.empty()) line += " msg=" + FieldValue(message);
  return line + "\n";
}

namespace detail {

void Write(Level level, std::string_view message) {
  if (level > kLevel) return;
  {
    // Entries made before OpenState are dropped without formatting them.
    Logger& logger = TheLogger();
    std::lock_guard lock(logger.mu);
    if (logger.fd < 0) return;
  }
  const auto local = platform::ToLocalTime(std::time(nullptr));
  WriteLine(FormatLogLine(local ? local->fields : std::tm{}, level, message));
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, args);
  va_end(args);
  return out;
}

}  // namespace detail
}  // namespace vkt::common
