/*
 * Talks to the storage JSON API over HTTP and obtains the OAuth access tokens it needs. Credential
 * JSON becomes a token source holding a function that builds the form to post; the token fetcher
 * calls on it when a token has to be fetched. List, Read and Upload share one path: build the URL
 * from a base fixed in the constructor, let Authorize add the bearer token, send, and turn a
 * status other than 200 into an error.
 */
#include "lib/gcs/gcs.h"

#include <cstdlib>

#include <fmt/format.h>

#include "lib/crypto/rsa.h"
#include "lib/fs/fs.h"
#include "lib/http/oauth2.h"
#include "lib/http/url.h"
#include "lib/json/base64.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"

namespace qo::gcs {

namespace {

// JWT parts use the URL alphabet without padding: the bytes FB FF encode as "+/8=" and come out as
// "-_8".
std::string Base64URL(std::string_view data) {
  std::string out;
  json::AppendBase64(out, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// An absent key, a value that isn't a string and a non-object all give "", so callers need a
// single check for emptiness.
std::string Str(const json::Value& v, const char* key) {
  if (!v.is_object()) return "";
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Trades a form at a token endpoint for an access token.
class OAuthSource : public TokenSource {
 public:
  OAuthSource(std::string token_uri, std::function<Result<std::string>(gofmt::Time)> form, http::Client http,
              std::function<gofmt::Time()> now)
      : fetcher_(std::move(token_uri), std::move(form), std::move(http), "oauth2: cannot fetch token", std::move(now)) {}
  Result<std::string> Token(const ctx::Ctx& ctx) override { return fetcher_.Token(ctx); }

 private:
  http::TokenFetcher fetcher_;
};

}  // namespace

Result<std::shared_ptr<TokenSource>> CredentialsFromJSON(std::string_view text, http::Client http,
                                                         std::function<gofmt::Time()> now) {
  // Calling an empty std::function would throw, so a missing clock is replaced by the real one.
  if (!now) now = [] { return gofmt::Now(); };
  auto v = json::Parse(text);
  if (!v || !v->is_object()) return Fail("google: credential file is not a JSON object");
  std::string type = Str(*v, "type");
  std::string token_uri = Str(*v, "token_uri");
  if (token_uri.empty()) token_uri = kDefaultTokenURI;
  if (type == "service_account") {
    std::string email = Str(*v, "client_email");
    std::string key = Str(*v, "private_key");
    std::string key_id = Str(*v, "private_key_id");
    // The key id isn't required; it only fills the optional "kid" header.
    if (email.empty() || key.empty()) return Fail("google: service account credentials need client_email and private_key");
    // Captures by copy because the function runs later, when the locals here are gone. Each call
    // builds and signs a new assertion for the time it is given.
    auto form = [=](gofmt::Time t) -> Result<std::string> {
      json::OrderedValue header = {{"alg", "RS256"}, {"typ", "JWT"}};
      if (!key_id.empty()) header["kid"] = key_id;
      // The assertion is valid for an hour: issued at 1000, it expires at 4600. The audience is
      // the same address the form is posted to.
      json::OrderedValue claims = {{"iss", email},          {"scope", kScope},
                                   {"aud", token_uri},      {"exp", t.unix_seconds + 3600},
                                   {"iat", t.unix_seconds}};
      std::string h = QO_TRY(json::Marshal(header));
      std::string c = QO_TRY(json::Marshal(claims));
      // The signature covers the encoded header and claims, so this exact string must also begin
      // the token; encoding the JSON a second time in another form would break verification.
      std::string signing_input = Base64URL(h) + "." + Base64URL(c);
      auto sig = crypto::SignRSASHA256(key, signing_input);
      if (!sig) return Fail(Wrap(sig.error(), "google: cannot sign the service account's token request"));
      std::string jwt = signing_input + "." + Base64URL(*sig);
      return http::EncodeForm({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", jwt}});
    };
    return std::shared_ptr<TokenSource>(std::make_shared<OAuthSource>(token_uri, form, http, now));
  }
  if (type == "authorized_user") {
    std::string id = Str(*v, "client_id"), secret = Str(*v, "client_secret"), refresh = Str(*v, "refresh_token");
    if (id.empty() || refresh.empty()) return Fail("google: authorized user credentials need client_id and refresh_token");
    // A refresh token carries no time claims, so the time is ignored. An empty client_secret is
    // accepted and sent as it is.
    auto form = [=](gofmt::Time) -> Result<std::string> {
      return http::EncodeForm({{"grant_type", "refresh_token"}, {"client_id", id}, {"client_secret", secret}, {"refresh_token", refresh}});
    };
    return std::shared_ptr<TokenSource>(std::make_shared<OAuthSource>(token_uri, form, http, now));
  }
  return Fail(fmt::format("google: unknown credential type: {}", type));
}

Result<std::shared_ptr<TokenSource>> FindDefaultCredentials(http::Client http) {
  std::string path;
  // A variable that is set decides alone: if its file can't be read the call fails and the file
  // under HOME isn't tried. An empty value counts as unset.
  if (const char* p = std::getenv("GOOGLE_APPLICATION_CREDENTIALS"); p && *p) {
    path = p;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    std::string well_known = std::string(home) + "/.config/gcloud/application_default_credentials.json";
    auto osfs = fs::NewOsFs();
    // A failed lookup counts as no file, which leads to the general message below.
    if (fs::Exists(*osfs, well_known).value_or(false)) path = well_known;
  }
  if (path.empty()) {
    return Fail("google: could not find default credentials. See "
                "https://cloud.google.com/docs/authentication/external/set-up-adc for more information");
  }
  auto osfs = fs::NewOsFs();
  auto text = fs::ReadUserFile(*osfs, path, {"credential file", 1 << 20});
  if (!text) return Fail(Wrap(text.error(), "google: error getting credentials using GOOGLE_APPLICATION_CREDENTIALS"));
  return CredentialsFromJSON(*text, std::move(http));
}

Client::Client(ClientOptions opts, http::Client http) : opts_(std::move(opts)), http_(std::move(http)) {
  base_ = opts_.endpoint.empty() ? "https://storage.googleapis.com/storage/v1/" : opts_.endpoint;
  if (base_.back() != '/') base_.push_back('/');
  auto u = http::ParseURL(base_);
  if (u && (u->path() == "/" || u->path().empty())) base_ += "storage/v1/";
  upload_base_ = base_;
  // Uploads use the same path with "/upload" in front. If the base has no "/storage/v1/", they go
  // to the base itself.
  if (auto at = upload_base_.rfind("/storage/v1/"); at != std::string::npos) upload_base_.insert(at, "/upload");
}

Status Client::Authorize(const ctx::Ctx& ctx, http::Request& req) const {
  // Without credentials the request stays as it is; with them, a failed token fetch stops the
  // caller before anything is sent.
  if (!opts_.credentials) return Ok();
  std::string token = QO_TRY(opts_.credentials->Token(ctx));
  req.header.Set("Authorization", "Bearer " + token);
  return Ok();
}

namespace {

Error ReplyError(int status, std::string_view body) {
  std::string msg;
  if (auto v = json::Parse(body); v && v->is_object() && v->contains("error")) msg = Str((*v)["error"], "message");
  // Callers can recognize a missing object by its kind rather than by text. Other statuses carry
  // the server's message, or "unexpected reply" when the body has none.
  if (status == 404) return New("storage: object doesn't exist").WithKind(kObjectNotExist);
  return New(fmt::format("googleapi: Error {}: {}", status, msg.empty() ? "unexpected reply" : msg));
}

}  // namespace

// Fetches a single page. To read on, the caller repeats the query with next_page_token as its
// page_token until that comes back empty.
Result<ListPage> Client::List(const ctx::Ctx& ctx, std::string_view bucket, const Query& q) const {
  std::string b = QO_TRY(http::PathSegment("bucket", bucket));
  http::Request req;
  req.url = base_ + "b/" + b + "/o?projection=noAcl";
  if (!q.prefix.empty()) req.url += "&prefix=" + http::QueryEscape(q.prefix);
  if (!q.start_offset.empty()) req.url += "&startOffset=" + http::QueryEscape(q.start_offset);
  if (!q.end_offset.empty()) req.url += "&endOffset=" + http::QueryEscape(q.end_offset);
  if (!q.page_token.empty()) req.url += "&pageToken=" + http::QueryEscape(q.page_token);
  QO_TRY(Authorize(ctx, req));
  auto resp = QO_TRY(http_.Do(ctx, req));
  if (resp.status_code != 200) {
    // A listing names no object, so 404 here is about the bucket and must not pass through
    // ReplyError, which would blame an object.
    if (resp.status_code == 404) return Fail("storage: bucket doesn't exist");
    return Fail(ReplyError(resp.status_code, resp.body));
  }
  auto v = json::Parse(resp.body);
  if (!v || !v->is_object()) return Fail("storage: the object listing is not a JSON object");
  ListPage page;
  page.next_page_token = Str(*v, "nextPageToken");
  // A reply without "items" is a valid empty page, not an error.
  if (v->contains("items") && (*v)["items"].is_array()) {
    for (const auto& item : (*v)["items"]) {
      ObjectAttrs a;
      a.name = Str(item, "name");
      a.content_type = Str(item, "contentType");
      a.content_encoding = Str(item, "contentEncoding");
      // The API sends this 64-bit number as a JSON string, hence Str and strtoll. A missing size
      // becomes 0.
      std::string size = Str(item, "size");
      a.size = size.empty() ? 0 : std::strtoll(size.c_str(), nullptr, 10);
      page.items.push_back(std::move(a));
    }
  }
  return page;
}

Result<std::unique_ptr<http::ResponseStream>> Client::Read(const ctx::Ctx& ctx, std::string_view bucket,
                                                           std::string_view object) const {
  std::string b = QO_TRY(http::PathSegment("bucket", bucket));
  if (object.empty()) return Fail("storage: object name is empty");
  http::Request req;
  // The object name must stay one path segment, even with slashes in it. "alt=media" asks for the
  // content; without it the API answers with the object's metadata.
  req.url = base_ + "b/" + b + "/o/" + http::PathEscape(object) + "?alt=media";
  QO_TRY(Authorize(ctx, req));
  auto stream = QO_TRY(http_.Open(ctx, req));
  // The status is checked before the stream is handed over, so a caller never takes an error reply
  // for object data. If reading that reply fails, the error is built from the status alone.
  if (stream->head().status_code != 200) {
    auto body = stream->ReadAll();
    return Fail(ReplyError(stream->head().status_code, body ? *body : ""));
  }
  return stream;
}

Status Client::Upload(const ctx::Ctx& ctx, std::string_view bucket, std::string_view object, http::BodyReader body,
                      int64_t size) const {
  std::string b = QO_TRY(http::PathSegment("bucket", bucket));
  http::Request req;
  req.method = "POST";
  // A media upload sends the bare content in one request, so the object's name travels in the
  // query.
  req.url = upload_base_ + "b/" + b + "/o?uploadType=media&name=" + http::QueryEscape(object);
  req.body_reader = std::move(body);
  // The length is taken from the caller and isn't checked against the body here, so `size` must
  // match what the reader delivers.
  req.content_length = size;
  req.header.Set("Content-Type", "application/octet-stream");
  QO_TRY(Authorize(ctx, req));
  auto resp = QO_TRY(http_.Do(ctx, req));
  if (resp.status_code != 200) return Fail(ReplyError(resp.status_code, resp.body));
  return Ok();
}

}  // namespace qo::gcs
