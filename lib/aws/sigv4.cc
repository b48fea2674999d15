/*
 * Computes AWS Signature Version 4 for outgoing requests and checks it on received ones. Both
 * directions share Sign, which only computes: it builds the canonical request, the string to sign
 * and the Authorization value without changing any header. SignRequest sets the date, hash and
 * token headers first and then calls Sign, so that these are covered. VerifySignature takes the
 * scope, date and header list from the received request, runs Sign with the looked-up secret and
 * compares the results.
 */
#include "lib/aws/sigv4.h"

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "lib/crypto/hmac.h"
#include "lib/crypto/sha256.h"
#include "lib/http/url.h"

namespace qo::aws {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string TrimAll(std::string_view s) {
  // Leading and trailing blanks removed, inner runs of blanks made one.
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (c == ' ' || c == '\t') {
      // A blank is only noted here and written before the next visible character. Leading blanks
      // are dropped because `out` is still empty, and trailing ones because no character follows:
      // "  a   b " gives "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Decodes and re-encodes every parameter, so that different spellings of the same query give the
// same canonical text, then sorts them. Example: "b=2&a" becomes "a=&b=2"; a name without "="
// still gets one.
std::string CanonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  size_t at = 0;
  while (at < query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string_view::npos) end = query.size();
    std::string_view kv = query.substr(at, end - at);
    at = end + 1;
    if (kv.empty()) continue;
    size_t eq = kv.find('=');
    std::string k = http::Unescape(kv.substr(0, eq), true);
    std::string v = eq == std::string_view::npos ? "" : http::Unescape(kv.substr(eq + 1), true);
    params.emplace_back(URIEncode(k, false), URIEncode(v, false));
  }
  // Sorts by encoded name, then by encoded value for repeated names. It has to follow the
  // encoding, because escaping can change the order.
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += k + "=" + v;
  }
  return out;
}

}  // namespace

std::string URIEncode(std::string_view s, bool keep_slash) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: isalnum is undefined for negative values, and the shift below has
  // to give an index from 0 to 15. Bytes are escaped one at a time, so "=" (0x3D) becomes "%3D"
  // and a UTF-8 character becomes several escapes.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<SigningParts> Sign(std::string_view method, std::string_view url, const http::Header& header,
                          const Credentials& creds, const SignOptions& opts) {
  if (creds.empty()) {
    return Fail(New("no AWS credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or a profile in the shared "
                    "credentials file")
                    .WithKind(kNoCredentials));
  }
  auto u = QO_TRY(http::ParseURL(url));
  std::string host = http::Hostname(u);
  std::string port = http::Port(u);
  bool default_port = port.empty() || (u.scheme() == "http" && port == "80") || (u.scheme() == "https" && port == "443");
  if (!default_port) host += ":" + port;
  std::string path(u.encoded_path());
  if (path.empty()) path = "/";
  // The path is already escaped, so this turns "%20" into "%2520". Slashes stay.
  if (opts.double_escape_path) path = URIEncode(path, true);

  // An explicit list replaces the default set entirely. The names in it must be lower case, since
  // they are compared with the lowered header name.
  auto wanted = [&opts](const std::string& lk) {
    if (!opts.signed_headers.empty()) {
      return std::find(opts.signed_headers.begin(), opts.signed_headers.end(), lk) != opts.signed_headers.end();
    }
    return lk.starts_with("x-amz-") || lk == "content-type" || lk == "content-md5";
  };
  // The map's order matters: the canonical headers and the list of names must both be sorted by
  // lower-case name.
  std::map<std::string, std::string> signed_headers;
  signed_headers["host"] = host;
  for (const auto& [k, v] : header) {
    std::string lk = Lower(k);
    if (lk == "host") {
      // An explicit Host header wins over the host taken from the URL.
      signed_headers["host"] = TrimAll(v);
    } else if (wanted(lk)) {
      auto& slot = signed_headers[lk];
      // Values of a repeated header are joined with a comma in the order they appear.
      slot = slot.empty() ? TrimAll(v) : slot + "," + TrimAll(v);
    }
  }
  std::string canonical_headers, names;
  for (const auto& [k, v] : signed_headers) {
    canonical_headers += k + ":" + v + "\n";
    if (!names.empty()) names.push_back(';');
    names += k;
  }
  // A signed X-Amz-Date header takes precedence over opts.time, so the date in the signature
  // matches the one sent. Its first eight characters, such as "20240102", become the scope's date.
  std::string amz_date = signed_headers.count("x-amz-date") ? signed_headers["x-amz-date"]
                                                            : gofmt::FormatLayout(opts.time.UTC(), "20060102T150405Z");
  std::string date = amz_date.substr(0, 8);
  // Each canonical header ends in a newline of its own, so the format's next newline makes the
  // empty line that the canonical request needs before the signed names.
  std::string canonical = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", method, path, CanonicalQuery(u.encoded_query()),
                                      canonical_headers, names, opts.payload_hash);
  std::string scope = fmt::format("{}/{}/{}/aws4_request", date, opts.region, opts.service);
  std::string to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, scope, crypto::Sha256Hex(canonical));
  // Each HMAC result is the raw-byte key of the next one: date, region, service, then the fixed
  // ending. The order is part of the standard, and only the final signature is written as hex.
  std::string key = crypto::DigestBytes(crypto::HmacSha256("AWS4" + creds.SecretAccessKey, date));
  key = crypto::DigestBytes(crypto::HmacSha256(key, opts.region));
  key = crypto::DigestBytes(crypto::HmacSha256(key, opts.service));
  key = crypto::DigestBytes(crypto::HmacSha256(key, "aws4_request"));
  std::string signature = crypto::DigestHex(crypto::HmacSha256(key, to_sign));
  std::string auth = fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", creds.AccessKeyID,
                                 scope, names, signature);
  return SigningParts{canonical, to_sign, auth};
}

Status SignRequest(http::Request& req, const Credentials& creds, const SignOptions& opts) {
  // With empty credentials Sign fails, and QO_TRY returns that error before any header is set, so
  // the request is left as it was.
  if (creds.empty()) QO_TRY(Sign(req.method, req.url, req.header, creds, opts));
  // These headers must be in place before Sign runs, since it signs the x-amz- headers it finds.
  // Authorization is added last, from the result.
  req.header.Set("X-Amz-Date", gofmt::FormatLayout(opts.time.UTC(), "20060102T150405Z"));
  if (opts.content_sha256_header) req.header.Set("X-Amz-Content-Sha256", opts.payload_hash);
  if (!creds.SessionToken.empty()) req.header.Set("X-Amz-Security-Token", creds.SessionToken);
  auto parts = QO_TRY(Sign(req.method, req.url, req.header, creds, opts));
  req.header.Set("Authorization", parts.authorization);
  return Ok();
}

namespace {

// "k=v, k=v" of an Authorization header after its algorithm.
std::map<std::string, std::string> AuthFields(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string_view::npos) comma = text.size();
    std::string part = TrimAll(text.substr(at, comma - at));
    at = comma + 1;
    size_t eq = part.find('=');
    // Splits at the first "=" only, so a value may hold more of them. Parts without "=" are
    // ignored, and the last of two equal names wins.
    if (eq != std::string::npos) out[part.substr(0, eq)] = part.substr(eq + 1);
  }
  return out;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  while (true) {
    size_t end = s.find(sep, at);
    // Empty input gives one empty part, not none. A missing Credential therefore fails the count
    // of five, and a missing SignedHeaders does not make Sign fall back to its default set.
    out.emplace_back(s.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return out;
    at = end + 1;
  }
}

}  // namespace

Result<VerifiedScope> VerifySignature(const ReceivedRequest& req,
                                      const std::function<std::optional<std::string>(std::string_view)>& secret_for,
                                      const gofmt::Time& now, bool double_escape_path) {
  constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256 ";
  std::string auth = req.header.Get("Authorization");
  if (!std::string_view(auth).starts_with(kAlgorithm)) return Fail("MissingAuthenticationToken: no SigV4 signature");
  auto fields = AuthFields(std::string_view(auth).substr(kAlgorithm.size()));
  auto scope = Split(fields["Credential"], '/');
  // The expected form is "KEYID/20240102/eu-west-1/s3/aws4_request", which gives five parts.
  if (scope.size() != 5 || scope[4] != "aws4_request") return Fail("IncompleteSignature: malformed credential scope");
  VerifiedScope out{scope[0], scope[2], scope[3]};
  auto secret = secret_for(out.access_key_id);
  if (!secret) return Fail("InvalidClientTokenId: the access key is not known");
  std::string amz_date = req.header.Get("X-Amz-Date");
  // The length is checked first, so the fixed positions below exist. "20240102T030405Z" has 16
  // characters, with "T" at 8 and "Z" at 15.
  if (amz_date.size() != 16 || amz_date[8] != 'T' || amz_date[15] != 'Z') {
    return Fail("IncompleteSignature: bad X-Amz-Date");
  }
  // Rewrites the date as "2024-01-02T03:04:05Z" so that the RFC 3339 parser can refuse impossible
  // dates.
  auto signed_at = gofmt::ParseRFC3339(fmt::format("{}-{}-{}T{}:{}:{}Z", amz_date.substr(0, 4), amz_date.substr(4, 2),
                                                   amz_date.substr(6, 2), amz_date.substr(9, 2),
                                                   amz_date.substr(11, 2), amz_date.substr(13, 2)));
  if (!signed_at || amz_date.substr(0, 8) != scope[1]) return Fail("IncompleteSignature: bad X-Amz-Date");
  // The absolute value limits dates in the future as well as in the past; a difference of exactly
  // 15 minutes still passes.
  auto skew = std::chrono::abs(now.Sub(*signed_at));
  if (skew > std::chrono::minutes(15)) return Fail("SignatureDoesNotMatch: the signature has expired");
  std::string host = req.header.Get("Host");
  if (host.empty()) return Fail("IncompleteSignature: no Host header");
  SignOptions opts{.region = out.region,
                   .service = out.service,
                   .time = *signed_at,
                   .payload_hash = crypto::Sha256Hex(req.body),
                   .content_sha256_header = false,
                   .signed_headers = Split(fields["SignedHeaders"], ';'),
                   .double_escape_path = double_escape_path};
  if (std::string given = req.header.Get("X-Amz-Content-Sha256"); !given.empty()) opts.payload_hash = given;
  Credentials creds{out.access_key_id, *secret, "", "verifier"};
  // The scheme only makes the URL absolute. Sign takes the host from the received Host header, so
  // the scheme's default port plays no part.
  auto parts = QO_TRY(Sign(req.method, "http://" + host + req.target, req.header, creds, opts));
  auto want = AuthFields(std::string_view(parts.authorization).substr(kAlgorithm.size()));
  // Sign always adds host and leaves out headers the request does not have, and it lists names in
  // sorted order. A list that omits host, names an absent header or is unsorted therefore differs
  // here.
  if (want["SignedHeaders"] != fields["SignedHeaders"]) return Fail("SignatureDoesNotMatch: signed headers missing");
  if (want["Signature"] != fields["Signature"]) return Fail("SignatureDoesNotMatch: the signature does not match");
  return out;
}

}  // namespace qo::aws
