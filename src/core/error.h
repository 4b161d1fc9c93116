// Errors as values.
//
// An Error is empty (no error) or carries a message text, optionally a kind
// that callers branch on and an HTTP status. It is cheap to copy and never
// throws. Result<T> is std::expected<T, Error>.
//
//   Result<int> ParsePort(std::string_view s);
//   auto port = ParsePort(text);
//   if (!port) return port.error().Wrap("bad address");
//
// Operations that return a value *and* an error together (the API client)
// return a plain struct with both instead.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace ox {

enum class ErrorKind {
  kNone,      // no error
  kGeneric,   // any failure callers do not need to tell apart
  kTimeout,   // a deadline passed; the text contains "timeout"
  kNotFound,  // a named thing does not exist
  kClosed,    // the other side or a queue was closed
  kCanceled,  // given up on because an overall limit ran out
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric,
                 int status = 0)
      : message_(std::move(message)), kind_(kind), status_(status) {}

  // True when this holds an error, as Go's `err != nil`.
  explicit operator bool() const { return kind_ != ErrorKind::kNone; }
  bool Ok() const { return kind_ == ErrorKind::kNone; }

  const std::string& Message() const { return message_; }
  ErrorKind Kind() const { return kind_; }
  int Status() const { return status_; }  // HTTP status, 0 when none

  // "prefix: message", keeping kind and status.
  Error Wrap(std::string_view prefix) const {
    if (Ok()) return *this;
    return Error(fmt::format("{}: {}", prefix, message_), kind_, status_);
  }

  friend bool operator==(const Error& a, const Error& b) {
    return a.kind_ == b.kind_ && a.message_ == b.message_ &&
           a.status_ == b.status_;
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kNone;
  int status_ = 0;
};

// True when `err` is a deadline that passed (kind kTimeout): a slow peer
// rather than a refusal.
inline bool IsTimeout(const Error& err) {
  return err.Kind() == ErrorKind::kTimeout;
}

// Errorf("can't open {}: {}", path, why) builds a generic error.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

template <typename T>
using Result = std::expected<T, Error>;

// Unexpected(err) turns an Error into the failure side of a Result.
inline std::unexpected<Error> Unexpected(Error e) {
  return std::unexpected<Error>(std::move(e));
}

}  // namespace ox

// %v of an error prints its message, as Go's fmt does (an empty error
// prints "<nil>").
template <>
struct fmt::formatter<ox::Error> : fmt::formatter<std::string_view> {
  auto format(const ox::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(
        e ? std::string_view(e.Message()) : std::string_view("<nil>"), ctx);
  }
};

// Propagates an error out of a function returning Error.
#define OX_RETURN_IF_ERROR(expr)           \
  do {                                     \
    if (::ox::Error ox_err_ = (expr)) {    \
      return ox_err_;                      \
    }                                      \
  } while (0)
