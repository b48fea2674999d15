// Login sessions: when a stored session can still be used.
#pragma once

#include <chrono>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/json/json.h"

namespace qo::profile {

// A session that expires within this margin counts as expired.
inline constexpr std::chrono::seconds kSessionMargin{30};

// Whether `session` can be used at `now`: not empty, and a JSON Web Token
// (read without verifying its signature) without an expiry claim or
// expiring more than kSessionMargin after `now`. An empty session is simply
// not usable. Errors: "failed to parse token: ..." for a session that is not
// a token, "failed to get token expiration: ..." for an expiry claim that is
// not a number.
// The claims of a JSON Web Token (a JSON object), read without verifying its
// signature. Errors begin "token is malformed: ".
Result<json::Value> UnverifiedClaims(std::string_view token);

Result<bool> SessionUsable(std::string_view session, std::chrono::system_clock::time_point now);

}  // namespace qo::profile
