// Errors as values.
//
// `qo::Error` is an immutable, cheaply copied chain: a message, zero or more
// causes, a kind tag for classification, an optional exit status and an
// optional typed payload (an HTTP or Kubernetes status, say). Functions return
// `qo::Result<T>` (std::expected<T, qo::Error>) or `qo::Status` for no value.
//
//   qo::Result<Config> Load(...) {
//     auto data = QO_TRY(ReadFile(path));               // propagate
//     if (data.empty()) return qo::Fail("empty file");  // new error
//     ...
//     return qo::Fail(qo::Wrap(err, "unable to login"));  // "unable to login: <err>"
//   }
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qo {

// A classification tag. Kinds are compared by address, so define each once:
//   inline constexpr qo::ErrorKind kNotFound{"NotFound"};
// The name is what the exit routine reports as the type of an innermost error.
struct ErrorKind {
  const char* name;
};

// The kind of errors made by New/Errorf unless another is given.
inline constexpr ErrorKind kPlainError{"*errors.errorString"};
// The kind of errors made by Wrap/Wrapf.
inline constexpr ErrorKind kWrapError{"*fmt.wrapError"};
// The kind of errors made by Join.
inline constexpr ErrorKind kJoinError{"*errors.joinError"};
// The kind of errors made by Aggregate.
inline constexpr ErrorKind kAggregateError{"errors.aggregate"};

// Base of typed payloads carried by errors (see Error::WithPayload, As<T>).
struct ErrorPayload {
  virtual ~ErrorPayload() = default;
};

class Error {
 public:
  // A plain error with the given message.
  explicit Error(std::string message);

  // The full text, as Go's err.Error() would print it.
  const std::string& Message() const { return rep_->message; }
  const ErrorKind& Kind() const { return *rep_->kind; }
  // Direct causes: none for a leaf, one for a wrapper, several for a join.
  const std::vector<Error>& Causes() const { return rep_->causes; }
  // The single cause, when there is exactly one.
  std::optional<Error> Unwrap() const;
  // The exit status attached to this very error (not its causes).
  std::optional<int> OwnExitStatus() const { return rep_->exit_status; }

  // Copies with one property changed. The copy is a distinct identity.
  Error WithKind(const ErrorKind& kind) const;
  Error WithExitStatus(int status) const;
  Error WithPayload(std::shared_ptr<const ErrorPayload> payload) const;

  // The payload attached to this very error, when it is a T.
  template <typename T>
  const T* OwnPayload() const {
    return dynamic_cast<const T*>(rep_->payload.get());
  }

  // Identity: true when both handles refer to the same error value (a copy of
  // an Error is the same error; a new error with the same text is not).
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

  // Builds an error from all its parts; the other constructors use this.
  static Error Make(std::string message, std::vector<Error> causes, const ErrorKind& kind,
                    std::optional<int> exit_status = std::nullopt,
                    std::shared_ptr<const ErrorPayload> payload = nullptr);

 private:
  struct Rep {
    std::string message;
    std::vector<Error> causes;
    const ErrorKind* kind = &kPlainError;
    std::optional<int> exit_status;
    std::shared_ptr<const ErrorPayload> payload;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// A successful Status.
inline Status Ok() { return {}; }

// A new plain error.
Error New(std::string message);

template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return New(fmt::format(format, std::forward<Args>(args)...));
}

// "phrase: cause". The result unwraps to `cause`.
Error Wrap(const Error& cause, std::string_view phrase);

template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(cause, fmt::format(format, std::forward<Args>(args)...));
}

// An error with a message of the caller's making that still unwraps to
// `cause` (Go's fmt.Errorf with %w in the middle of the text).
Error WrapWithMessage(const Error& cause, std::string message);

// Go's errors.Join: the messages joined by line breaks. Returns nothing when
// `errs` is empty.
std::optional<Error> Join(std::vector<Error> errs);

// The Kubernetes aggregate form used for validation: one error prints as
// itself, several as "[a, b, c]". Returns nothing when `errs` is empty.
std::optional<Error> Aggregate(std::vector<Error> errs);

// Wraps an error for returning from a Result/Status function.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) { return Fail(New(std::move(message))); }

// True when `err` or any error in its chain (all causes, depth first) has
// `kind`.
bool Is(const Error& err, const ErrorKind& kind);
// True when `err` or any error in its chain is the very error `target`
// (sentinel comparison through wrapping).
bool Is(const Error& err, const Error& target);

// The first error in the chain (depth first) with `kind`.
std::optional<Error> Find(const Error& err, const ErrorKind& kind);

// The first payload of type T found in the chain (depth first).
template <typename T>
const T* As(const Error& err) {
  if (const T* p = err.OwnPayload<T>()) return p;
  for (const Error& c : err.Causes()) {
    if (const T* p = As<T>(c)) return p;
  }
  return nullptr;
}

// The first exit status carried anywhere in the chain (depth first).
std::optional<int> ExitStatus(const Error& err);

// Follows single causes until an error wraps nothing or several causes.
Error Innermost(const Error& err);

}  // namespace qo

// Error formatting for fmt: "{}" prints the message.
template <>
struct fmt::formatter<qo::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const qo::Error& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};

namespace qo::detail {
// The value of a successful Result as a new object: moved out of a
// temporary, copied from a named Result. Returning a prvalue (not a
// reference into the Result) matters: GCC 12 can destroy the Result that a
// statement expression declared before it reads the reference its last
// expression yields (a moved-out unique_ptr then arrives null).
template <typename R>
typename std::remove_cvref_t<R>::value_type TryTake(R&& r) {
  if constexpr (std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
    return;
  } else {
    return std::forward<R>(r).value();
  }
}
}  // namespace qo::detail

// Evaluates `expr` (a Result<T> or Status); on failure returns its error from
// the enclosing function, otherwise yields the value. A temporary's value is
// moved out; a named Result (`QO_TRY(r)`) is copied from and left as it was,
// so that it can still be read afterwards (write `QO_TRY(std::move(r))` to
// take the value of a named Result).
#define QO_TRY(expr)                                                   \
  ({                                                                   \
    auto&& qo_try_result_ = (expr);                                    \
    if (!qo_try_result_) [[unlikely]]                                  \
      return ::std::unexpected<::qo::Error>(qo_try_result_.error());   \
    ::qo::detail::TryTake(                                             \
        ::std::forward<decltype(qo_try_result_)>(qo_try_result_));     \
  })

// Like QO_TRY, wrapping the error with a context phrase first.
#define QO_TRY_WRAP(expr, phrase)                                      \
  ({                                                                   \
    auto&& qo_try_result_ = (expr);                                    \
    if (!qo_try_result_) [[unlikely]]                                  \
      return ::std::unexpected<::qo::Error>(                           \
          ::qo::Wrap(qo_try_result_.error(), (phrase)));               \
    ::qo::detail::TryTake(                                             \
        ::std::forward<decltype(qo_try_result_)>(qo_try_result_));     \
  })
