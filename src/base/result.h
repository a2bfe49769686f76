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
  Exit,         // told already, in the words the user sees; only the exit status is left
  Abort,        // ends the run at once; the message is the line for standard error
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Failure;
};

inline Error MakeError(std::string message, ErrorKind kind = ErrorKind::Failure) {
  return Error{std::move(message), kind};
}

// `e` with `context` put before its message; the kind stays.
inline Error Wrap(std::string context, const Error& e) {
  return Error{std::move(context) + e.message, e.kind};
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
