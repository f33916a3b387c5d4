#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace ferrix::base {

// What kind of failure an error is, for callers that act on it; the text
// stays what users and logs see.
enum class ErrorCode {
  kUnknown,         // nothing a caller tells apart
  kNotFound,        // no record with that key
  kNoOverlap,       // a byte range that misses the whole file
  kAlreadyRunning,  // the job has a run under way
  kConflict,        // another record holds a value that must be unique
};

// An error value with the text a Go-style "%v" would print.
struct Error {
  std::string message;
  ErrorCode code = ErrorCode::kUnknown;
  const std::string& what() const { return message; }
  bool Is(ErrorCode c) const { return code == c; }
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

template <typename... Args>
std::unexpected<Error> Err(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error{fmt::format(f, std::forward<Args>(args)...)});
}
template <typename... Args>
std::unexpected<Error> Err(ErrorCode code, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error{fmt::format(f, std::forward<Args>(args)...), code});
}
inline std::unexpected<Error> Err(Error e) { return std::unexpected(std::move(e)); }

// "prefix: cause", the usual way of saying which action failed; the cause's
// code goes along.
inline std::unexpected<Error> Wrap(std::string_view prefix, const Error& cause) {
  return std::unexpected(Error{fmt::format("{}: {}", prefix, cause.message), cause.code});
}

}  // namespace ferrix::base

template <>
struct fmt::formatter<ferrix::base::Error> : fmt::formatter<std::string_view> {
  auto format(const ferrix::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
