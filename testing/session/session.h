// Login sessions for tests: unsigned JSON Web Tokens, which is all the
// program reads of a session (it never verifies the signature).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace qo::testsession {

// A token whose claims are the JSON object `claims`.
std::string Token(std::string_view claims);

// A token for subject "me" that expires `from_now` after the current time.
std::string ExpiringIn(std::chrono::seconds from_now);

}  // namespace qo::testsession
