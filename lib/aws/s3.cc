/*
 * Builds S3 requests on path-style URLs, signs them and turns the replies into pages, streams or
 * errors. Each operation first gets its URL from ObjectURL, fills in the request, passes it to
 * Sign and then hands it to the HTTP client. Signing has to be the last change to a request,
 * because the signature covers the URL, the payload hash and part of the headers. Failures before
 * a reply arrives are wrapped with the operation's name; a reply with a status other than 200 goes
 * through S3ReplyError.
 */
#include "lib/aws/s3.h"

#include <fmt/format.h>

#include <pugixml.hpp>

#include "lib/aws/sigv4.h"
#include "lib/crypto/hmac.h"
#include "lib/http/url.h"

namespace qo::aws {

namespace {

constexpr const char* kOpPrefix = "operation error S3: ";

}  // namespace

Error S3ReplyError(std::string_view op, int status, std::string_view body) {
  // The reply is parsed once without a special kind to learn its code. Only for NoSuchKey is the
  // error built again, now with kNoSuchKey, so that callers can test for a missing key with Is()
  // instead of searching the text.
  Error plain = ReplyError("S3", op, status, body);
  const APIErrorInfo* info = ReplyErrorInfo(plain);
  if (info != nullptr && info->code == "NoSuchKey") return ReplyError("S3", op, status, body, kNoSuchKey);
  return plain;
}

S3Client::S3Client(Config cfg, S3Options opts, http::Client http)
    : cfg_(std::move(cfg)), opts_(std::move(opts)), http_(std::move(http)) {
  // Sign calls the clock without checking it, and calling an empty std::function throws, so a
  // default is filled in here.
  if (!opts_.now) opts_.now = [] { return gofmt::Now(); };
}

Result<std::string> S3Client::ObjectURL(std::string_view bucket, std::string_view key) const {
  // The region is needed even with a custom endpoint, since it is part of the signature's
  // credential scope.
  if (cfg_.Region.empty()) return Fail("an AWS region is required, but was not found");
  std::string base = opts_.endpoint.empty() ? fmt::format("https://s3.{}.amazonaws.com", cfg_.Region) : opts_.endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Only the check matters here: a malformed endpoint fails before the bucket and key are
  // appended.
  QO_TRY(http::ParseURL(base));
  if (bucket.empty()) return Fail("bucket name must not be empty");
  std::string url = base + "/" + URIEncode(bucket, false) + "/";
  // Slashes in the key stay as path separators. The signer uses this escaped path as it stands, so
  // the key must be escaped exactly once.
  if (!key.empty()) url += URIEncode(key, true);
  return url;
}

Status S3Client::Sign(http::Request& req, std::string payload_hash) const {
  // The options not named keep their defaults, which are the ones S3 needs: the payload hash is
  // sent as a header and the path is not escaped a second time.
  return SignRequest(req, cfg_.Credentials,
                     {.region = cfg_.Region, .service = "s3", .time = opts_.now(), .payload_hash = std::move(payload_hash)});
}

Result<ListObjectsV2Page> S3Client::ListObjectsV2(const ctx::Ctx& ctx, std::string_view bucket, std::string_view prefix,
                                                  std::string_view token) const {
  auto op = [](const Error& e) { return Wrap(e, std::string(kOpPrefix) + "ListObjectsV2"); };
  auto base = ObjectURL(bucket, "");
  if (!base) return Fail(op(base.error()));
  http::Request req;
  // Slashes in the prefix are escaped too, as are "&" and "=", so a prefix like "account=a/"
  // becomes "account%3Da%2F" and cannot split the query.
  req.url = *base + "?list-type=2&prefix=" + URIEncode(prefix, false);
  if (!token.empty()) req.url += "&continuation-token=" + URIEncode(token, false);
  if (auto s = Sign(req, std::string(kEmptyPayloadHash)); !s) return Fail(op(s.error()));
  auto resp = http_.Do(ctx, req);
  if (!resp) return Fail(op(resp.error()));
  // This error is not passed through op, because S3ReplyError already puts the operation into its
  // text.
  if (resp->status_code != 200) return Fail(S3ReplyError("ListObjectsV2", resp->status_code, resp->body));
  pugi::xml_document doc;
  if (!doc.load_buffer(resp->body.data(), resp->body.size())) {
    return Fail(op(New("deserialization failed: the listing is not XML")));
  }
  auto result = doc.child("ListBucketResult");
  if (!result) return Fail(op(New("deserialization failed: no ListBucketResult")));
  ListObjectsV2Page page;
  for (auto c = result.child("Contents"); c; c = c.next_sibling("Contents")) page.keys.emplace_back(c.child_value("Key"));
  // pugixml gives an empty string for a missing element, so a reply without IsTruncated counts as
  // the last page.
  if (std::string_view(result.child_value("IsTruncated")) == "true") {
    page.next_continuation_token = result.child_value("NextContinuationToken");
    // An empty token means "last page" to callers. Passing one on from a truncated listing would
    // end their loop early and silently lose keys, so it is an error.
    if (page.next_continuation_token.empty()) {
      return Fail(op(New("deserialization failed: a truncated listing without a continuation token")));
    }
  }
  return page;
}

Result<S3Object> S3Client::GetObject(const ctx::Ctx& ctx, std::string_view bucket, std::string_view key) const {
  auto op = [](const Error& e) { return Wrap(e, std::string(kOpPrefix) + "GetObject"); };
  auto url = ObjectURL(bucket, key);
  if (!url) return Fail(op(url.error()));
  http::Request req;
  req.url = *url;
  if (auto s = Sign(req, std::string(kEmptyPayloadHash)); !s) return Fail(op(s.error()));
  // Open gives the body as a stream, so the object does not have to fit in memory; the caller
  // reads it from the returned S3Object.
  auto stream = http_.Open(ctx, req);
  if (!stream) return Fail(op(stream.error()));
  const auto& head = (*stream)->head();
  if (head.status_code != 200) {
    auto body = (*stream)->ReadAll();
    // If the error body cannot be read, the status alone still makes the error.
    return Fail(S3ReplyError("GetObject", head.status_code, body ? *body : ""));
  }
  S3Object obj;
  obj.content_type = head.header.Get("Content-Type");
  obj.content_encoding = head.header.Get("Content-Encoding");
  obj.body = std::move(*stream);
  return obj;
}

// The signature goes out in the headers, ahead of the body, so the hash must be known before
// sending. That is why open_body is called twice; both readers must give the same bytes, and
// `size` must be their count, as it is sent as the content length.
Status S3Client::PutObject(const ctx::Ctx& ctx, std::string_view bucket, std::string_view key,
                           const std::function<Result<http::BodyReader>()>& open_body, int64_t size) const {
  auto op = [](const Error& e) { return Wrap(e, std::string(kOpPrefix) + "PutObject"); };
  auto url = ObjectURL(bucket, key);
  if (!url) return Fail(op(url.error()));
  crypto::Sha256 hash;
  {
    // This reader and its buffer live only in this block, so both are gone before the second
    // reader is opened.
    auto reader = open_body();
    if (!reader) return Fail(op(reader.error()));
    std::string buf(64 * 1024, '\0');
    while (true) {
      auto n = (*reader)(buf.data(), buf.size());
      if (!n) return Fail(op(n.error()));
      // A read of zero bytes marks the end of the content.
      if (*n == 0) break;
      hash.Write(std::string_view(buf.data(), *n));
    }
  }
  std::string hex = crypto::DigestHex(hash.Sum());
  auto reader = open_body();
  if (!reader) return Fail(op(reader.error()));
  http::Request req;
  req.method = "PUT";
  req.url = *url;
  req.body_reader = std::move(*reader);
  req.content_length = size;
  // Set before Sign, because content-type is among the headers signed by default.
  req.header.Set("Content-Type", "application/octet-stream");
  if (auto s = Sign(req, hex); !s) return Fail(op(s.error()));
  auto resp = http_.Do(ctx, req);
  if (!resp) return Fail(op(resp.error()));
  if (resp->status_code != 200) return Fail(S3ReplyError("PutObject", resp->status_code, resp->body));
  return Ok();
}

Status S3Client::PutObject(const ctx::Ctx& ctx, std::string_view bucket, std::string_view key, std::string data) const {
  auto shared = std::make_shared<const std::string>(std::move(data));
  auto open = [shared]() -> Result<http::BodyReader> {
    // Each call of `open` makes its own position, so the second reader starts at byte 0 again. The
    // position is shared by copies of one reader, and the data by all readers.
    auto pos = std::make_shared<size_t>(0);
    return http::BodyReader([shared, pos](char* buf, size_t len) -> Result<size_t> {
      // Example: 100000 bytes read through a 65536-byte buffer come as 65536, then 34464, then 0,
      // which ends the loop.
      size_t n = std::min(len, shared->size() - *pos);
      std::copy_n(shared->data() + *pos, n, buf);
      *pos += n;
      return n;
    });
  };
  return PutObject(ctx, bucket, key, open, static_cast<int64_t>(shared->size()));
}

}  // namespace qo::aws
