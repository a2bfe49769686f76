#pragma once
// Errors are values: a Result holds either a value or an Error with its message text and kind.

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vkt {

// What a failure means for the run that meets it. The kind survives wrapping, so the place that
// reports a failure can tell how to end the run without a side channel.
enum class ErrorKind {
  Failure,      // the work could not be done; the reason still has to be told
  Credentials,  // the user's or the host CA's credential files are unusable; logged where found
  Exit,   // has words of its own for the user (Error::line); only they and the status are left
  Abort,  // ends the run at once; the message is the line for standard error
};

// Where an error's own line goes.
enum class ConsoleStream { Out, Err };

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Failure;
  // For kind Exit: the exact line the user is shown (without its line end), and where. The run's
  // end prints it; nothing below it writes a failure to the console.
  std::string line;
  ConsoleStream stream = ConsoleStream::Out;
  // The exit status the run ends with, where not its kind's (0): a remote command's end, or the
  // 255 of a failure in the ssh command's command mode.
  int status = 0;
  // The stream ended where more was wanted (EndOfStream); callers test this, not the message.
  bool endOfStream = false;
};

inline Error MakeError(std::string message, ErrorKind kind = ErrorKind::Failure) {
  Error e;
  e.message = std::move(message);
  e.kind = kind;
  return e;
}

// The end of a stream where more was wanted. Its message reads "EOF", as the log shows it.
inline Error EndOfStream() {
  Error e = MakeError("EOF");
  e.endOfStream = true;
  return e;
}

// A failure with words of its own: `line` is what the user sees, and the message too.
inline Error Told(std::string line, ConsoleStream stream = ConsoleStream::Out) {
  Error e = MakeError(line, ErrorKind::Exit);
  e.line = std::move(line);
  e.stream = stream;
  return e;
}

// `e` with `context` put before its message; the kind and the line stay.
inline Error Wrap(std::string context, const Error& e) {
  Error wrapped = e;
  wrapped.message = std::move(context) + e.message;
  return wrapped;
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace vkt
