// A small S3 client: list objects (version 2, paged), get and put objects,
// path-style addressing, requests signed with SigV4.
//
//   auto cfg = QO_TRY(aws::LoadDefaultConfig());
//   aws::S3Client s3(cfg, {.endpoint = endpoint_flag});
//   auto page = QO_TRY(s3.ListObjectsV2(ctx, "bucket", "account=a/", ""));
//   auto obj = QO_TRY(s3.GetObject(ctx, "bucket", page.keys[0]));
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/aws/config.h"
#include "lib/aws/errors.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/gofmt/time.h"
#include "lib/http/client.h"

namespace qo::aws {

// The service's error codes, as kinds (the code is also in the text).
inline constexpr ErrorKind kNoSuchKey{"types.NoSuchKey"};
inline constexpr const ErrorKind& kS3Error = kOperationError;

// What an S3 error reply said.
using S3ErrorInfo = APIErrorInfo;

struct S3Options {
  // Replaces the service's base endpoint ("https://s3.REGION.amazonaws.com").
  std::string endpoint;
  // The clock that dates signatures.
  std::function<gofmt::Time()> now;
};

struct ListObjectsV2Page {
  std::vector<std::string> keys;
  // The token of the next page; empty on the last page.
  std::string next_continuation_token;
};

struct S3Object {
  std::unique_ptr<http::ResponseStream> body;
  std::string content_type;
  std::string content_encoding;
};

class S3Client {
 public:
  S3Client(Config cfg, S3Options opts, http::Client http = http::Client());

  // One page of the keys under `prefix`, in the store's order.
  Result<ListObjectsV2Page> ListObjectsV2(const ctx::Ctx& ctx, std::string_view bucket, std::string_view prefix,
                                          std::string_view continuation_token) const;
  // The object's content as a stream. A missing key fails with kind
  // kNoSuchKey.
  Result<S3Object> GetObject(const ctx::Ctx& ctx, std::string_view bucket, std::string_view key) const;
  // Stores `size` bytes read from `body` (read twice: once for the payload
  // hash that the signature covers, once to send) under `key`.
  Status PutObject(const ctx::Ctx& ctx, std::string_view bucket, std::string_view key,
                   const std::function<Result<http::BodyReader>()>& open_body, int64_t size) const;
  // The same with the content in memory.
  Status PutObject(const ctx::Ctx& ctx, std::string_view bucket, std::string_view key, std::string data) const;

 private:
  Result<std::string> ObjectURL(std::string_view bucket, std::string_view key) const;
  Status Sign(http::Request& req, std::string payload_hash) const;

  Config cfg_;
  S3Options opts_;
  http::Client http_;
};

// The error for a failed reply: "operation error S3: OP, https response
// error StatusCode: N, api error CODE: MESSAGE".
Error S3ReplyError(std::string_view op, int status, std::string_view body);

}  // namespace qo::aws
