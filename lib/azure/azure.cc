/*
 * Signs and sends Blob Storage requests and turns the replies into listing pages, streams or
 * errors. NewDefaultAzureCredential picks one credential from the environment, and ContainerClient
 * then asks it to authorize a request after the URL, body and other headers are set, because a
 * shared-key signature covers them. Send does this for calls that want the whole reply;
 * DownloadStream repeats the same steps itself because it needs the reply left open. A status
 * other than the expected one becomes an error through ReplyError.
 */
#include "lib/azure/azure.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include <pugixml.hpp>

#include <fmt/format.h>

#include "lib/crypto/hmac.h"
#include "lib/fs/fs.h"
#include "lib/http/oauth2.h"
#include "lib/http/url.h"
#include "lib/json/base64.h"
#include "lib/json/parse.h"

namespace qo::azure {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char can hold for bytes above 127.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Base64(std::string_view data) {
  std::string out;
  json::AppendBase64(out, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  return out;
}

// Signs with HMAC-SHA256 over the text from SharedKeyStringToSign. The key is raw bytes held in a
// std::string, so it may contain zero bytes and must be handled with its length, not as a C
// string.
class SharedKey : public Credential {
 public:
  SharedKey(std::string account, std::string key, std::function<gofmt::Time()> now)
      : account_(std::move(account)), key_(std::move(key)), now_(std::move(now)) {}
  Status Authorize(const ctx::Ctx&, http::Request& req) override {
    // Set before the string to sign is built, because x-ms- headers are part of it; a date added
    // later would not match the signature. The layout ends in a literal GMT, so the time has to be
    // converted to UTC first.
    req.header.Set("x-ms-date", gofmt::FormatLayout(now_().UTC(), "Mon, 02 Jan 2006 15:04:05 GMT"));
    std::string to_sign = QO_TRY(SharedKeyStringToSign(account_, req));
    std::string sig = Base64(crypto::DigestBytes(crypto::HmacSha256(key_, to_sign)));
    req.header.Set("Authorization", "SharedKey " + account_ + ":" + sig);
    return Ok();
  }

 private:
  std::string account_;
  std::string key_;  // decoded
  std::function<gofmt::Time()> now_;
};

// A client credential (secret or federated token) traded for bearer tokens.
class TokenCredential : public Credential {
 public:
  // The form is passed as a function, not as finished text, so its content is worked out when the
  // fetcher asks for it. The workload identity form depends on this to pick up a changed token
  // file.
  TokenCredential(std::string token_url, std::function<Result<std::string>()> form, http::Client http)
      : fetcher_(std::move(token_url), [form = std::move(form)](gofmt::Time) { return form(); }, std::move(http),
                 "failed to acquire a token") {}
  Status Authorize(const ctx::Ctx& ctx, http::Request& req) override {
    std::string token = QO_TRY(fetcher_.Token(ctx));
    req.header.Set("Authorization", "Bearer " + token);
    return Ok();
  }

 private:
  http::TokenFetcher fetcher_;
};

}  // namespace

// Builds three parts in a fixed order: standard headers, x-ms- headers, then the resource with its
// query. For account acct and the URL path /usage with the query
// restype=container&comp=list&prefix=a%2F, the last part is "/acct/usage", then the lines
// "comp:list", "prefix:a/" and "restype:container". The service rebuilds the same text, so one
// differing byte fails the request.
Result<std::string> SharedKeyStringToSign(const std::string& account, const http::Request& req) {
  auto u = QO_TRY(http::ParseURL(req.url));
  // A body that is set decides the length, even over content_length. A length of zero is signed as
  // an empty field, not as "0"; Create, with its empty body, takes this path.
  int64_t length = req.body ? static_cast<int64_t>(req.body->size()) : req.content_length;
  std::string len = length > 0 ? std::to_string(length) : "";
  const http::Header& h = req.header;
  // Twelve lines, with absent headers as empty ones. The blank seventh line is the place of the
  // Date header, left empty because x-ms-date carries the time.
  std::string out = fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n\n{}\n{}\n{}\n{}\n{}\n", req.method, h.Get("Content-Encoding"),
                                h.Get("Content-Language"), len, h.Get("Content-MD5"), h.Get("Content-Type"),
                                h.Get("If-Modified-Since"), h.Get("If-Match"), h.Get("If-None-Match"),
                                h.Get("If-Unmodified-Since"), h.Get("Range"));
  // The map sorts the headers by lower-cased name, the order the signature needs, whatever order
  // they were set in.
  std::map<std::string, std::string> ms;
  for (const auto& [k, v] : h) {
    std::string lk = Lower(k);
    if (lk.starts_with("x-ms-")) ms[lk] = v;
  }
  for (const auto& [k, v] : ms) out += k + ":" + v + "\n";
  // The path is signed in its encoded form, as it goes over the wire; an empty path counts as "/".
  std::string path(u.encoded_path());
  if (path.empty()) path = "/";
  // The account is put in front even when the URL path already begins with it, as with an
  // emulator's addresses; the name then appears twice.
  out += "/" + account + path;
  std::map<std::string, std::vector<std::string>> params;
  std::string_view q = u.encoded_query();
  size_t at = 0;
  while (at < q.size()) {
    size_t end = q.find('&', at);
    if (end == std::string_view::npos) end = q.size();
    std::string_view kv = q.substr(at, end - at);
    at = end + 1;
    if (kv.empty()) continue;
    size_t eq = kv.find('=');
    // Names are decoded and lower-cased, values just decoded. A parameter without "=" gets an
    // empty value: for eq == npos, substr(0, eq) takes the whole piece as the name.
    params[Lower(http::Unescape(kv.substr(0, eq), false))].push_back(eq == std::string_view::npos ? "" : http::Unescape(kv.substr(eq + 1), false));
  }
  // Repeated parameters share one line with their values sorted: b=2&a=3&a=1 gives "a:1,3" and
  // then "b:2". The newline comes before the name, so the text ends without one.
  for (auto& [k, vs] : params) {
    std::sort(vs.begin(), vs.end());
    std::string joined;
    for (size_t i = 0; i < vs.size(); ++i) joined += (i ? "," : "") + vs[i];
    out += "\n" + k + ":" + joined;
  }
  return out;
}

// The key is decoded once here, so malformed base64 fails at construction and not at the first
// request. A null `now` means the system clock; passing a function makes signatures repeatable.
Result<std::shared_ptr<Credential>> NewSharedKeyCredential(const std::string& account, const std::string& key,
                                                           std::function<gofmt::Time()> now) {
  auto decoded = json::DecodeBase64(key);
  if (decoded.bad_at) return Fail("decode account key: illegal base64 data");
  if (!now) now = [] { return gofmt::Now(); };
  return std::shared_ptr<Credential>(
      std::make_shared<SharedKey>(account, std::string(decoded.bytes.begin(), decoded.bytes.end()), now));
}

Result<std::shared_ptr<Credential>> NewDefaultAzureCredential(const std::string& account, const Getenv& getenv_in,
                                                              http::Client http) {
  Getenv getenv = getenv_in ? getenv_in : [](const std::string& k) -> std::optional<std::string> {
    const char* v = std::getenv(k.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  // An unset variable and an empty one are treated alike, so setting a variable to "" switches its
  // source off.
  auto env = [&](const char* k) { return getenv(k).value_or(""); };
  if (std::string key = env("AZURE_STORAGE_KEY"); !key.empty()) return NewSharedKeyCredential(account, key);
  std::string tenant = env("AZURE_TENANT_ID"), client = env("AZURE_CLIENT_ID");
  std::string authority = env("AZURE_AUTHORITY_HOST");
  if (authority.empty()) authority = "https://login.microsoftonline.com/";
  if (authority.back() != '/') authority.push_back('/');
  constexpr const char* kScope = "https://storage.azure.com/.default";
  if (!tenant.empty() && !client.empty()) {
    // The tenant becomes part of the token URL's path, so it passes through PathSegment first, and
    // a tenant refused there ends the search with an error.
    auto t = http::PathSegment("tenant", tenant);
    if (!t) return Fail(Wrap(t.error(), "DefaultAzureCredential"));
    std::string url = authority + *t + "/oauth2/v2.0/token";
    if (std::string secret = env("AZURE_CLIENT_SECRET"); !secret.empty()) {
      // Captures by value: the credential keeps this function after the locals here are gone.
      auto form = [=]() -> Result<std::string> {
        return http::EncodeForm({{"grant_type", "client_credentials"}, {"client_id", client}, {"client_secret", secret}, {"scope", kScope}});
      };
      return std::shared_ptr<Credential>(std::make_shared<TokenCredential>(url, form, http));
    }
    if (std::string file = env("AZURE_FEDERATED_TOKEN_FILE"); !file.empty()) {
      auto form = [=]() -> Result<std::string> {
        // The projected token changes over time: read at every exchange.
        auto osfs = fs::NewOsFs();
        auto assertion = fs::ReadUserFile(*osfs, file, {"federated token file", 1 << 20});
        if (!assertion) return Fail(Wrap(assertion.error(), "WorkloadIdentityCredential"));
        // Token files often end in a newline, which would otherwise be encoded into the form as
        // part of the assertion: "federated-jwt\n" is sent as "federated-jwt".
        std::string a = *assertion;
        while (!a.empty() && (a.back() == '\n' || a.back() == '\r')) a.pop_back();
        return http::EncodeForm({{"grant_type", "client_credentials"}, {"client_id", client},
                     {"client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"},
                     {"client_assertion", a}, {"scope", kScope}});
      };
      return std::shared_ptr<Credential>(std::make_shared<TokenCredential>(url, form, http));
    }
  }
  return Fail("DefaultAzureCredential: failed to find a credential: set AZURE_TENANT_ID, AZURE_CLIENT_ID and "
              "AZURE_CLIENT_SECRET, or AZURE_TENANT_ID, AZURE_CLIENT_ID and AZURE_FEDERATED_TOKEN_FILE");
}

std::string BlobServiceURL(const std::string& account) { return "https://" + account + ".blob.core.windows.net/"; }

// Trailing slashes are dropped because the methods append "?..." or "/" plus the blob name to the
// URL; ".../usage/" would otherwise give ".../usage//name", a different blob path.
ContainerClient::ContainerClient(std::string url, std::shared_ptr<Credential> cred, http::Client http)
    : url_(std::move(url)), cred_(std::move(cred)), http_(std::move(http)) {
  while (!url_.empty() && url_.back() == '/') url_.pop_back();
}

// Takes the request by value, so the added headers stay out of the caller's copy. The version
// header must be set before Authorize, as it is signed too. With a null credential the request
// goes out without authorization.
Result<http::Response> ContainerClient::Send(const ctx::Ctx& ctx, http::Request req) const {
  req.header.Set("x-ms-version", kAPIVersion);
  if (cred_) QO_TRY(cred_->Authorize(ctx, req));
  return http_.Do(ctx, req);
}

namespace {

// Reads the code and message from the service's XML error and keeps the first line of the message.
// A body that is not such XML still gives a usable error: status 502 with an HTML page becomes
// "RESPONSE 502: unexpected reply".
Error ReplyError(int status, std::string_view body) {
  pugi::xml_document doc;
  std::string code, msg;
  if (doc.load_buffer(body.data(), body.size())) {
    code = doc.child("Error").child_value("Code");
    msg = doc.child("Error").child_value("Message");
    if (auto nl = msg.find('\n'); nl != std::string::npos) msg.resize(nl);
  }
  return New(fmt::format("RESPONSE {}: {}{}", status, code.empty() ? "unexpected reply" : code,
                         msg.empty() ? "" : ": " + msg));
}

}  // namespace

// Fetches one page. To read a whole listing, call again with the returned NextMarker until it is
// empty; an empty marker starts at the beginning.
Result<ListBlobsPage> ContainerClient::ListBlobsFlat(const ctx::Ctx& ctx, std::string_view prefix,
                                                     std::string_view marker) const {
  http::Request req;
  req.url = url_ + "?restype=container&comp=list&prefix=" + http::QueryEscape(prefix);
  if (!marker.empty()) req.url += "&marker=" + http::QueryEscape(marker);
  auto resp = QO_TRY(Send(ctx, req));
  if (resp.status_code != 200) return Fail(ReplyError(resp.status_code, resp.body));
  pugi::xml_document doc;
  if (!doc.load_buffer(resp.body.data(), resp.body.size())) return Fail("the blob listing is not XML");
  auto root = doc.child("EnumerationResults");
  ListBlobsPage page;
  // pugixml answers a missing child with a null node, so a reply without Blobs gives an empty
  // page, not a crash.
  for (auto b = root.child("Blobs").child("Blob"); b; b = b.next_sibling("Blob")) {
    BlobItem item;
    // A missing Name element leaves the name unset, which callers can tell from an empty name.
    if (auto n = b.child("Name")) item.Name = n.child_value();
    item.ContentType = b.child("Properties").child_value("Content-Type");
    item.ContentEncoding = b.child("Properties").child_value("Content-Encoding");
    page.Items.push_back(std::move(item));
  }
  page.NextMarker = root.child_value("NextMarker");
  return page;
}

Result<std::unique_ptr<http::ResponseStream>> ContainerClient::DownloadStream(const ctx::Ctx& ctx,
                                                                               std::string_view blob) const {
  std::string name = QO_TRY(http::PathSegments("blob", blob));
  http::Request req;
  req.url = url_ + "/" + name;
  req.header.Set("x-ms-version", kAPIVersion);
  if (cred_) QO_TRY(cred_->Authorize(ctx, req));
  auto stream = QO_TRY(http_.Open(ctx, req));
  // The head is checked before the stream is handed out, so a returned stream has status 200. On
  // another status the error body is read in full; if that fails, the error carries the status
  // alone.
  if (stream->head().status_code != 200) {
    auto body = stream->ReadAll();
    return Fail(ReplyError(stream->head().status_code, body ? *body : ""));
  }
  return stream;
}

Status ContainerClient::Create(const ctx::Ctx& ctx) const {
  http::Request req;
  req.method = "PUT";
  req.url = url_ + "?restype=container";
  req.body = "";
  auto resp = QO_TRY(Send(ctx, req));
  // Success is 201 alone, so a container that already exists is reported as an error.
  if (resp.status_code != 201) return Fail(ReplyError(resp.status_code, resp.body));
  return Ok();
}

Status ContainerClient::UploadBlockBlob(const ctx::Ctx& ctx, std::string_view blob, std::string data,
                                        std::string content_type, std::string content_encoding) const {
  std::string name = QO_TRY(http::PathSegments("blob", blob));
  http::Request req;
  req.method = "PUT";
  req.url = url_ + "/" + name;
  req.body = std::move(data);
  // Content-Type describes this request's body, while the x-ms-blob- headers set the properties
  // stored with the blob and returned by listings. An empty argument sends no such header.
  req.header.Set("x-ms-blob-type", "BlockBlob");
  req.header.Set("Content-Type", "application/octet-stream");
  if (!content_type.empty()) req.header.Set("x-ms-blob-content-type", content_type);
  if (!content_encoding.empty()) req.header.Set("x-ms-blob-content-encoding", content_encoding);
  auto resp = QO_TRY(Send(ctx, req));
  if (resp.status_code != 201) return Fail(ReplyError(resp.status_code, resp.body));
  return Ok();
}

}  // namespace qo::azure
