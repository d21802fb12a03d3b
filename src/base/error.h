// Errors as values: a message, an optional cause, an optional operating
// system code and an optional kind that callers can test for without
// parsing text.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace stelvik {

// Kinds that some caller has to tell apart. Most errors have none.
enum class ErrorKind {
  kNone,
  kNotFound,    // a file, key or value that does not exist
  kMaxDepth,    // JSON nesting too deep
  kAuthFailed,  // sealed data did not authenticate
  kParse,       // malformed input
  kRange,       // a number out of range
  kTimeout,
  kCancelled,
  kBusy,  // held by another process for now
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kNone)
      : message_(std::move(message)), kind_(kind) {}

  // An error that carries the operating system's numeric code.
  static Error Os(std::string message,
                  uint32_t code,
                  ErrorKind kind = ErrorKind::kNone) {
    Error e(std::move(message), kind);
    e.code_ = code;
    return e;
  }

  // Returns a new error "<context>: <this error>" whose cause is this one.
  Error Wrap(std::string_view context) const {
    return Wrapped(std::string(context) + ": " + message_, *this);
  }

  // An error with the given full text (which already shows the cause's
  // text where it belongs) and the cause kept for kind and code tests.
  static Error Wrapped(std::string text, const Error& cause) {
    Error e(std::move(text));
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  // The whole text as the agent prints it: "outer: inner: innermost".
  const std::string& Text() const { return message_; }
  ErrorKind kind() const { return kind_; }
  uint32_t code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any cause has the kind.
  bool Is(ErrorKind k) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->kind_ == k)
        return true;
    }
    return false;
  }

  // The first operating system code in the chain, 0 when there is none.
  uint32_t OsCode() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->code_ != 0)
        return e->code_;
    }
    return 0;
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kNone;
  uint32_t code_ = 0;
  std::shared_ptr<const Error> cause_;
};

// GCC does not take [[nodiscard]] on an alias; -Wunused-result still
// flags ignored results of functions marked [[nodiscard]] where it matters.
template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
inline std::unexpected<Error> Fail(std::string message,
                                   ErrorKind kind = ErrorKind::kNone) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

}  // namespace stelvik

#define STELVIK_CONCAT_INNER(a, b) a##b
#define STELVIK_CONCAT(a, b) STELVIK_CONCAT_INNER(a, b)

// RETURN_IF_ERROR(expr) or RETURN_IF_ERROR(expr, "context"): passes a
// failed Result up, wrapped in the context when one is given.
#define RETURN_IF_ERROR(...)                                         \
  STELVIK_RETURN_IF_ERROR_IMPL(STELVIK_CONCAT(stelvik_r_, __LINE__), \
                               __VA_ARGS__)
#define STELVIK_RETURN_IF_ERROR_IMPL(tmp, expr, ...)           \
  do {                                                         \
    auto&& tmp = (expr);                                       \
    if (!tmp.has_value()) {                                    \
      return ::stelvik::Fail(::stelvik::detail::AddContext(    \
          std::move(tmp).error() __VA_OPT__(, ) __VA_ARGS__)); \
    }                                                          \
  } while (false)

// ASSIGN_OR_RETURN(lhs, expr) or ASSIGN_OR_RETURN(lhs, expr, "context").
#define ASSIGN_OR_RETURN(lhs, ...)                                         \
  STELVIK_ASSIGN_OR_RETURN_IMPL(STELVIK_CONCAT(stelvik_r_, __LINE__), lhs, \
                                __VA_ARGS__)
#define STELVIK_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr, ...)   \
  auto&& tmp = (expr);                                       \
  if (!tmp.has_value()) {                                    \
    return ::stelvik::Fail(::stelvik::detail::AddContext(    \
        std::move(tmp).error() __VA_OPT__(, ) __VA_ARGS__)); \
  }                                                          \
  lhs = std::move(tmp).value()

namespace stelvik::detail {
inline Error AddContext(Error e) {
  return e;
}
inline Error AddContext(Error e, std::string_view context) {
  return e.Wrap(context);
}
}  // namespace stelvik::detail
