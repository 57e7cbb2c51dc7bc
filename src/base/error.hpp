// Errors as values.
//
// An empty `Error` means success. A non-empty one has a message, an optional chain of causes,
// an optional identity (a sentinel compared with `Is`) and an optional typed payload found with
// `As<T>`. Errors are immutable and cheap to copy; sharing them between threads is safe.
//
// `Error` and `Result` are [[nodiscard]]: a call whose error is dropped does not compile
// warning-free. Where an error truly carries nothing to act on, discard it with `(void)` and a
// comment that says why.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace velk::base {

class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;

  // A plain error with a fixed message and no identity of its own beyond this value.
  static Error New(std::string message);
  // An error with an identity: copies compare equal with `Is`, also through wraps.
  static Error Sentinel(std::string message);
  // An error whose full text is `message` and whose cause is `cause` (a wrapping error:
  // the cause's text is expected to appear somewhere in `message`).
  static Error WithCause(std::string message, Error cause);
  // An error that carries a typed payload; `cause` (often a sentinel) is what it unwraps to.
  template <typename T>
  static Error WithPayload(T payload, std::string message, Error cause = {});
  // Several errors at once; the text is their texts joined by newlines.
  static Error Join(std::vector<Error> errs);

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  // The whole text ("" for success).
  const std::string& message() const;
  // The direct causes (empty for a leaf).
  const std::vector<Error>& causes() const;
  // The payload of this node only (nullptr when none).
  const std::any* payload() const;

  // True when both are the same error value (same node), used for identity comparison.
  bool SameAs(const Error& other) const { return node_ && node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  static Error Make(std::string message, std::vector<Error> causes, std::any payload);

  std::shared_ptr<const Node> node_;
};

template <typename T>
Error Error::WithPayload(T payload, std::string message, Error cause) {
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return Make(std::move(message), std::move(causes), std::any(std::move(payload)));
}

// "context: cause". Wrapping success gives success.
Error Wrap(const Error& err, std::string_view context);

// Formats a message; every `Error` argument prints as its text. When `cause` is an error the
// result unwraps to it. Example: Errorf(err, "stat audit log: {}", err).
template <typename... Args>
Error Errorf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  if (!cause) return Error::New(std::move(text));
  return Error::WithCause(std::move(text), cause);
}

// A plain error from a formatted message.
template <typename... Args>
Error NewError(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// True when `target` (a sentinel or any error value) is `err` or one of its causes, at any depth.
bool Is(const Error& err, const Error& target);

// The first payload of type T in the chain, depth first, or nullptr.
template <typename T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const std::any* p = err.payload(); p && p->has_value()) {
    if (const T* v = std::any_cast<T>(p)) return v;
  }
  for (const Error& c : err.causes()) {
    if (const T* v = As<T>(c)) return v;
  }
  return nullptr;
}

// The first direct cause, or success.
Error Unwrap(const Error& err);

// A value or the error that stopped it: a `tl::expected<T, Error>` that must not be dropped.
template <typename T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using tl::expected<T, Error>::expected;
  Result() = default;
  // What the monadic operations of tl::expected (`map`, `and_then`, ...) give back.
  Result(tl::expected<T, Error> e) : tl::expected<T, Error>(std::move(e)) {}
};

inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }

}  // namespace velk::base

template <>
struct fmt::formatter<velk::base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const velk::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
