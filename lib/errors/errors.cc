/*
 * Builds errors as immutable shared nodes and searches them. Construction ends in Make, which
 * allocates a new node, so wrapping or changing a property gives a new identity while copying an
 * Error shares the old one. Is, Find and ExitStatus test a node before its causes and go depth
 * first, so an outer match hides those beneath it.
 */
#include "lib/errors/errors.h"

namespace qo {

Error Error::Make(std::string message, std::vector<Error> causes, const ErrorKind& kind,
                  std::optional<int> exit_status, std::shared_ptr<const ErrorPayload> payload) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->causes = std::move(causes);
  // Only the address is kept, so the kind must outlive the error; a namespace-scope constant does.
  rep->kind = &kind;
  rep->exit_status = exit_status;
  rep->payload = std::move(payload);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error::Error(std::string message) : Error(Make(std::move(message), {}, kPlainError)) {}

std::optional<Error> Error::Unwrap() const {
  if (rep_->causes.size() == 1) return rep_->causes.front();
  return std::nullopt;
}

// The copy keeps the causes but doesn't have the original among them, so Is(copy, original) is
// false.
Error Error::WithKind(const ErrorKind& kind) const {
  return Make(rep_->message, rep_->causes, kind, rep_->exit_status, rep_->payload);
}

Error Error::WithExitStatus(int status) const {
  return Make(rep_->message, rep_->causes, *rep_->kind, status, rep_->payload);
}

Error Error::WithPayload(std::shared_ptr<const ErrorPayload> payload) const {
  return Make(rep_->message, rep_->causes, *rep_->kind, rep_->exit_status, std::move(payload));
}

Error New(std::string message) { return Error(std::move(message)); }

Error Wrap(const Error& cause, std::string_view phrase) {
  std::string msg;
  // The 2 is the length of ": ".
  msg.reserve(phrase.size() + 2 + cause.Message().size());
  msg.append(phrase);
  msg.append(": ");
  msg.append(cause.Message());
  return Error::Make(std::move(msg), {cause}, kWrapError);
}

Error WrapWithMessage(const Error& cause, std::string message) {
  return Error::Make(std::move(message), {cause}, kWrapError);
}

std::optional<Error> Join(std::vector<Error> errs) {
  if (errs.empty()) return std::nullopt;
  std::string msg;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) msg.push_back('\n');
    msg.append(errs[i].Message());
  }
  return Error::Make(std::move(msg), std::move(errs), kJoinError);
}

std::optional<Error> Aggregate(std::vector<Error> errs) {
  if (errs.empty()) return std::nullopt;
  // A single error is still wrapped, so its kind becomes kAggregateError. The message is copied
  // before errs is moved away.
  if (errs.size() == 1) {
    std::string msg = errs.front().Message();
    return Error::Make(std::move(msg), std::move(errs), kAggregateError);
  }
  // Kubernetes prints each distinct message once, in order.
  std::string msg = "[";
  // Views into messages owned by errs, compared in order of arrival. For a, b, a the text is "[a,
  // b]", yet all three stay as causes.
  std::vector<std::string_view> seen;
  for (const Error& e : errs) {
    std::string_view m = e.Message();
    bool dup = false;
    for (std::string_view s : seen) dup = dup || s == m;
    if (dup) continue;
    if (!seen.empty()) msg.append(", ");
    seen.push_back(m);
    msg.append(m);
  }
  msg.push_back(']');
  // Equal messages collapse to one without brackets: x, x gives "x".
  if (seen.size() == 1) msg = std::string(seen.front());
  return Error::Make(std::move(msg), std::move(errs), kAggregateError);
}

bool Is(const Error& err, const ErrorKind& kind) { return Find(err, kind).has_value(); }

bool Is(const Error& err, const Error& target) {
  if (err.SameAs(target)) return true;
  for (const Error& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

std::optional<Error> Find(const Error& err, const ErrorKind& kind) {
  if (&err.Kind() == &kind) return err;
  for (const Error& c : err.Causes()) {
    if (auto f = Find(c, kind)) return f;
  }
  return std::nullopt;
}

std::optional<int> ExitStatus(const Error& err) {
  // Presence is tested, not the value, so an attached 0 also ends the search.
  if (err.OwnExitStatus()) return err.OwnExitStatus();
  for (const Error& c : err.Causes()) {
    if (auto s = ExitStatus(c)) return s;
  }
  return std::nullopt;
}

Error Innermost(const Error& err) {
  Error cur = err;
  while (auto next = cur.Unwrap()) cur = *next;
  return cur;
}

}  // namespace qo
