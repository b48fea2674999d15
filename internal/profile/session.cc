/*
 * Decides whether a login session still has time left by reading the expiry out of its JSON Web
 * Token. SessionUsable hands the text to UnverifiedClaims, which splits it at the dots and runs
 * the first two segments through DecodeSegment and the JSON parser. No state is kept between
 * calls, and the current time comes in as an argument.
 */
#include "internal/profile/session.h"

#include <cmath>
#include <string>
#include <vector>

#include "lib/json/base64.h"
#include "lib/json/json.h"

namespace qo::profile {

namespace {

// Unpadded URL-safe base64 (JWT segments); padding is tolerated.
Result<std::string> DecodeSegment(std::string_view seg) {
  std::string std(seg);
  while (!std.empty() && std.back() == '=') std.pop_back();
  for (char& c : std) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/') {
      // Refused here because '-' and '_' are being turned into these same characters, so the
      // decoder could no longer tell the alphabets apart.
      return Fail(Errorf("illegal base64 data at input byte {}", &c - std.data()));
    }
  }
  // One leftover character holds 6 bits, less than a byte: five characters fail at byte 4, while
  // six are padded with "==".
  if (std.size() % 4 == 1) return Fail(Errorf("illegal base64 data at input byte {}", std.size() - 1));
  while (std.size() % 4 != 0) std.push_back('=');
  auto decoded = json::DecodeBase64(std);
  if (decoded.bad_at) return Fail(Errorf("illegal base64 data at input byte {}", *decoded.bad_at));
  return std::string(decoded.bytes.begin(), decoded.bytes.end());
}

}  // namespace

Result<json::Value> UnverifiedClaims(std::string_view token) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The third segment is counted but not decoded, so "a.b" fails here and "a.b." passes with an
  // empty signature.
  if (parts.size() != 3) return Fail("token is malformed: token contains an invalid number of segments");
  auto header_text = DecodeSegment(parts[0]);
  if (!header_text) return Fail(Wrap(header_text.error(), "token is malformed: could not base64 decode header"));
  auto header = json::Parse(*header_text);
  if (!header || !header->is_object()) return Fail("token is malformed: could not JSON decode header");
  auto claims_text = DecodeSegment(parts[1]);
  if (!claims_text) return Fail(Wrap(claims_text.error(), "token is malformed: could not base64 decode claim"));
  auto claims = json::Parse(*claims_text);
  if (!claims || !claims->is_object()) return Fail("token is malformed: could not JSON decode claim");
  return *claims;
}

Result<bool> SessionUsable(std::string_view session, std::chrono::system_clock::time_point now) {
  if (session.empty()) return false;
  auto claims = UnverifiedClaims(session);
  if (!claims) return Fail(Wrap(claims.error(), "failed to parse token"));
  auto it = claims->find("exp");
  // A null expiry counts as no expiry.
  if (it == claims->end() || it->is_null()) return true;
  if (!it->is_number()) return Fail(Wrap(New("invalid type for claim: exp is invalid"), "failed to get token expiration"));
  double exp = it->get<double>();
  if (!std::isfinite(exp)) return Fail(Wrap(New("invalid type for claim: exp is invalid"), "failed to get token expiration"));
  auto expiry = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(exp)));
  // Strict comparison: with an expiry at second 1000, second 969 is usable and 970 is not.
  return now + kSessionMargin < expiry;
}

}  // namespace qo::profile
