// The one error value of the project: a message text, its kind, and the
// server's status code when the error is the server refusing a call. Operations return
// Result<T> (std::expected); a wrapping error formats the inner text into its own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "gofmt.hpp"

namespace util {

// What failed, for the decisions taken on an error (the text is for people):
// the exchange itself, the server's certificate, the server refusing the
// call (with its code), an answer that cannot be read, a file.
enum class ErrorKind { Other, Transport, Tls, Refused, Decoding, File };

struct Error {
  Error() = default;
  Error(std::string text, std::optional<std::int64_t> serverCode = std::nullopt)
      : text(std::move(text)),
        serverCode(serverCode),
        kind(serverCode ? ErrorKind::Refused : ErrorKind::Other) {}
  Error(ErrorKind kind, std::string text) : text(std::move(text)), kind(kind) {}

  bool is(ErrorKind k) const { return kind == k; }

  std::string text;
  std::optional<std::int64_t> serverCode;  // set only for a refusal
  ErrorKind kind = ErrorKind::Other;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Builds an unexpected Error from a printf-family format (with Go's %v and %q).
template <class... Args>
std::unexpected<Error> errorf(std::string_view format, const Args&... args) {
  return std::unexpected(Error{goSprintf(format, args...)});
}

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error{std::move(text)});
}
inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return std::unexpected(Error{kind, std::move(text)});
}

// Lets an Error be passed to %s / %v like any text.
inline std::string toGoValue(const Error& e) { return e.text; }

}  // namespace util
