#pragma once
// The process-wide leveled logger. OpenState (agent/log_file.h) points it at velkari.log; before
// that, entries are dropped. Each entry becomes one line written with a single write call under
// the logger's lock.

#include <concepts>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"

namespace vkt::common {

enum class Level { Panic, Fatal, Error, Warning, Info, Debug, Trace };

// ---- Plain text form of values ------------------------------------------------------------
// A text unchanged, an error as its message, a switch as true/false, a number in decimal, a list
// as [a b], a record (a type with `std::string PlainForm() const` returning "{a b c}") as its
// form, and a pointer to a record as "&" followed by the record's form.

template <class T>
concept PlainRecord = requires(const T& t) {
  { t.PlainForm() } -> std::convertible_to<std::string>;
};

inline std::string PlainText(std::string_view s) { return std::string(s); }
inline std::string PlainText(const std::string& s) { return s; }
inline std::string PlainText(const char* s) { return s; }
inline std::string PlainText(const Error& e) { return e.message; }
inline std::string PlainText(bool b) { return b ? "true" : "false"; }
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) std::string PlainText(T n) {
  return std::to_string(n);
}
template <PlainRecord T>
std::string PlainText(const T& r) {
  return r.PlainForm();
}
template <PlainRecord T>
std::string PlainText(const T* r) {
  return "&" + r->PlainForm();
}
template <class T>
std::string PlainText(const std::vector<T>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += PlainText(list[i]);
  }
  return out + "]";
}
// A list that may never have been set (see common/json.h) shows as an empty list then.
template <class T>
std::string PlainText(const std::optional<std::vector<T>>& list) {
  return list ? PlainText(*list) : "[]";
}

// Builds a record's form "{a b c}" from the plain forms of its fields in declaration order.
template <class... F>
std::string PlainFields(const F&... fields) {
  std::string out = "{";
  bool first = true;
  ((out += (first ? "" : " "), out += PlainText(fields), first = false), ...);
  return out + "}";
}

namespace detail {
template <class T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

void Write(Level level, std::string_view message);
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Lets a formatted entry take std::string arguments for %s.
template <class A>
decltype(auto) FormatArg(const A& a) {
  if constexpr (std::is_same_v<A, std::string>) {
    return a.c_str();
  } else {
    return (a);
  }
}

template <class... P>
std::string JoinLine(const P&... parts) {
  std::string out;
  bool first = true;
  ((out += (first ? "" : " "), out += PlainText(parts), first = false), ...);
  return out;
}

template <class... P>
std::string JoinPlain(const P&... parts) {
  std::string out;
  bool prevIsText = true;
  bool first = true;
  // A blank goes between two neighbours only when neither is a text.
  ((out += (!first && !prevIsText && !kIsText<P> ? " " : ""), out += PlainText(parts),
    prevIsText = kIsText<P>, first = false),
   ...);
  return out;
}
}  // namespace detail

// Line entry: parts joined with one blank between every two.
template <class... P>
void LogLine(Level level, const P&... parts) {
  detail::Write(level, detail::JoinLine(parts...));
}

// Formatted entry: printf-style.
template <class... A>
void LogFormatted(Level level, const char* format, const A&... args) {
  detail::Write(level, detail::Format(format, detail::FormatArg(args)...));
}

// Plain entry: parts joined with no separator, except a blank between two non-text neighbours.
template <class... P>
void LogPlain(Level level, const P&... parts) {
  detail::Write(level, detail::JoinPlain(parts...));
}

// Fatal entry: a plain entry at fatal level. The run it belongs to ends with exit status 1; the
// caller returns the entry's text as an error for that (kind Credentials).
template <class... P>
[[nodiscard]] std::string LogFatal(const P&... parts) {
  std::string message = detail::JoinPlain(parts...);
  detail::Write(Level::Fatal, message);
  return message;
}

// ---- Output ---------------------------------------------------------------------------------

// Makes the open file `fd` the logger's output; `path` names it in write-failure messages. Entries
// made before this are dropped. Called by OpenState.
void SetLogOutput(int fd, std::string path);

// The path given with the logger's output; empty before OpenState.
std::string LogFilePath();

// The line written for an entry made at `localTime`:
// time="2023-10-17 05:32:29" level=debug msg=...\n
std::string FormatLogLine(const std::tm& localTime, Level level, std::string_view message);

}  // namespace vkt::common
