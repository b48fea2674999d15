// AWS Signature Version 4 request signing: the one implementation of the
// program (S3 here, other AWS services through the same call).
//
//   aws::SignRequest(req, creds, {.region = "eu-west-1", .service = "s3",
//                                 .time = gofmt::Now(), .payload_hash = aws::kUnsignedPayload});
//
// The request's URL must be absolute, its path already escaped as sent
// (the canonical path is that path; S3 does not escape it twice). Adds
// "X-Amz-Date", "X-Amz-Content-Sha256" (S3), "X-Amz-Security-Token" (with
// a session token) and "Authorization" to the request's header. Signed
// headers: host, every x-amz-* header, content-type and content-md5 when
// present.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/aws/config.h"
#include "lib/errors/errors.h"
#include "lib/gofmt/time.h"
#include "lib/http/client.h"

namespace qo::aws {

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct SignOptions {
  std::string region;
  std::string service;
  gofmt::Time time;
  // The hex SHA-256 of the body, or kUnsignedPayload.
  std::string payload_hash = std::string(kEmptyPayloadHash);
  // Add "X-Amz-Content-Sha256" (S3 requires it).
  bool content_sha256_header = true;
  // The headers to sign (lower-case names); empty for the default set
  // above. A verifier passes the list the signer named.
  std::vector<std::string> signed_headers;
  // Escape the canonical path once more, as every service but S3 wants.
  bool double_escape_path = false;
};

// Signs `req` in place. Fails on a URL that does not parse and with
// kNoCredentials when `creds` is empty.
Status SignRequest(http::Request& req, const Credentials& creds, const SignOptions& opts);

// What a verifier knows of a signed request as it arrived.
struct ReceivedRequest {
  std::string method;
  // The request target: path and query, escapes as sent.
  std::string target;
  http::Header header;
  std::string body;
};

// Checks the request's "Authorization" header (AWS4-HMAC-SHA256) against
// the secret that `secret_for` gives for its access key, recomputing the
// signature over the headers the signer named, and that the signature is
// dated within 15 minutes of `now`. Gives the credential scope's region and
// service. Errors name what does not match ("SignatureDoesNotMatch", ...);
// they never hold the secret.
struct VerifiedScope {
  std::string access_key_id;
  std::string region;
  std::string service;
};
Result<VerifiedScope> VerifySignature(const ReceivedRequest& req,
                                      const std::function<std::optional<std::string>(std::string_view)>& secret_for,
                                      const gofmt::Time& now, bool double_escape_path = true);

// RFC 3986 escaping as SigV4 wants it: everything outside A-Z a-z 0-9 - _ .
// ~ as %XX (upper-case hex); "/" kept when `keep_slash`.
std::string URIEncode(std::string_view s, bool keep_slash);

// The canonical request and the string to sign, for tests and debugging.
struct SigningParts {
  std::string canonical_request;
  std::string string_to_sign;
  std::string authorization;
};
Result<SigningParts> Sign(std::string_view method, std::string_view url, const http::Header& header,
                          const Credentials& creds, const SignOptions& opts);

}  // namespace qo::aws
