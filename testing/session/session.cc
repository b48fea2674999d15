/*
 * Builds JWT-shaped tokens with chosen claims and a fixed third segment, so no key is needed.
 */
#include "testing/session/session.h"

#include <fmt/format.h>

#include "lib/json/base64.h"

namespace qo::testsession {

namespace {

// Turns standard Base64 into the unpadded URL alphabet that JWT segments use: "{}" encodes to
// "e30=" and comes out as "e30".
std::string Base64URL(std::string_view s) {
  std::string out;
  json::AppendBase64(out, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

}  // namespace

std::string Token(std::string_view claims) {
  return Base64URL(R"({"alg":"RS256","typ":"JWT"})") + "." + Base64URL(claims) + ".c2lnbmF0dXJl";
}

std::string ExpiringIn(std::chrono::seconds from_now) {
  using std::chrono::seconds;
  // A negative from_now yields a token that has already expired.
  auto exp = std::chrono::duration_cast<seconds>((std::chrono::system_clock::now() + from_now).time_since_epoch());
  return Token(fmt::format(R"({{"sub":"me","exp":{}}})", exp.count()));
}

}  // namespace qo::testsession
