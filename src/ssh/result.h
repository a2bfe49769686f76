/*
 * Carries the outcome of a fallible call as a value. The general template keeps a variant with the
 * value at index 0 and the Error at index 1; the void form keeps an optional Error, empty meaning
 * success. Both convert implicitly from Error, so a function can return one directly, and test
 * true on success.
 */
#pragma once
// Errors are values: a Result holds either a value or an Error with its message text.

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vkt {

struct Error {
  std::string message;
};

inline Error MakeError(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // Moves the value out of an expiring Result; the caller must have checked ok() first.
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
  // Precondition: !ok(), because dereferencing an empty optional is undefined.
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace vkt
