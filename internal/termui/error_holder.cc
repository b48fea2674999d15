/*
 * Stamps a stored error with the clock's time and decides on read whether it is still fresh, so no
 * timer clears it.
 */
#include "internal/termui/error_holder.h"

#include <mutex>

namespace qo::termui {

void ErrorHolder::SetError(std::optional<Error> err) {
  if (!err) return;
  auto now = now_();
  std::unique_lock lock(mu_);
  err_ = std::move(err);
  at_ = now;
}

std::optional<Error> ErrorHolder::GetError() const {
  auto now = now_();
  std::shared_lock lock(mu_);
  if (!err_ || now - at_ > kShowFor) return std::nullopt;
  return err_;
}

}  // namespace qo::termui
