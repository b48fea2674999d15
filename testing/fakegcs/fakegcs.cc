/*
 * Serves a token endpoint and the list, download and upload calls of a storage API from memory. A
 * client first trades a signed JWT or the fixed refresh token for a bearer token at /token; the
 * storage handlers then look that token up before doing anything else. Tests reach the same
 * objects directly through Put and Get. Handlers and tests may run on different threads, so mu_
 * guards the buckets, the tokens and the list counter, while the key pair is set in the
 * constructor and only read afterwards.
 */
#include "testing/fakegcs/fakegcs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <fmt/format.h>

#include "lib/json/base64.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"

namespace qo::fakegcs {

namespace {

constexpr const char* kEmail = "billing@test-project.iam.gserviceaccount.com";
constexpr const char* kRefreshToken = "test-refresh-token";
constexpr const char* kClientID = "test-client.apps.googleusercontent.com";

// JWT parts use the URL alphabet without padding, so both are restored for the ordinary decoder. A
// 256-byte RS256 signature arrives as 342 characters and gets two "=" to reach 344.
std::optional<std::string> FromBase64URL(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4) s.push_back('=');
  auto r = json::DecodeBase64(s);
  if (r.bad_at) return std::nullopt;
  return std::string(r.bytes.begin(), r.bytes.end());
}

}  // namespace

// Makes a fresh 2048-bit RSA key for each server, so a JWT signed with another server's
// credentials fails the signature check here.
Server::Server(int page_size) : page_size_(page_size) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(out, &p);
  // The pointer refers to memory owned by the BIO, so the PEM text must be copied before BIO_free.
  private_pem_.assign(p, static_cast<size_t>(n));
  BIO_free(out);
  // Ownership stays with the server, which frees the key in its destructor; token requests verify
  // signatures with it until then.
  public_key_ = key;
  Routes();
}

// The HTTP server stops first because a token handler could still be using the key.
Server::~Server() {
  http_.Stop();
  EVP_PKEY_free(static_cast<EVP_PKEY*>(public_key_));
}

Status Server::Start() { return http_.Start(); }

// Call this once the server's URL is settled: token_uri is built from URL() now, and the token
// handler later requires the JWT's "aud" to equal that same text.
std::string Server::ServiceAccountJSON() const {
  json::OrderedValue v = {{"type", "service_account"}, {"project_id", "test-project"}, {"private_key_id", "k1"},
                          {"private_key", private_pem_}, {"client_email", kEmail}, {"token_uri", URL() + "/token"}};
  return json::Marshal(v).value_or("");
}

std::string Server::AuthorizedUserJSON() const {
  json::OrderedValue v = {{"type", "authorized_user"}, {"client_id", kClientID}, {"client_secret", "s"},
                          {"refresh_token", kRefreshToken}, {"token_uri", URL() + "/token"}};
  return json::Marshal(v).value_or("");
}

void Server::Put(const std::string& bucket, const std::string& name, std::string data, std::string content_type,
                 std::string content_encoding) {
  std::lock_guard lock(mu_);
  buckets_[bucket][name] = Object{std::move(data), std::move(content_type), std::move(content_encoding)};
}

// Returns a copy made under the lock, so a later Put can't change what the caller holds.
std::optional<Object> Server::Get(const std::string& bucket, const std::string& name) const {
  std::lock_guard lock(mu_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return std::nullopt;
  auto o = b->second.find(name);
  if (o == b->second.end()) return std::nullopt;
  return o->second;
}

int Server::TokensIssued() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(tokens_.size());
}

int Server::ListCalls() const {
  std::lock_guard lock(mu_);
  return list_calls_;
}

// Takes mu_ itself, and the mutex isn't recursive, so handlers must call this before they lock.
// "Bearer " is seven characters: "Bearer token-1" looks up "token-1".
bool Server::Authorized(const httplib::Request& req) const {
  std::string h = req.get_header_value("Authorization");
  std::lock_guard lock(mu_);
  return h.starts_with("Bearer ") && tokens_.count(h.substr(7)) > 0;
}

void Server::Routes() {
  http_.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
    // The reason is pasted into the JSON unescaped, so it must contain no quotes or backslashes;
    // the callers pass plain literals.
    auto deny = [&](const std::string& why) {
      res.status = 400;
      res.set_content(R"({"error":"invalid_grant","error_description":")" + why + "\"}", "application/json");
    };
    std::string grant = req.get_param_value("grant_type");
    if (grant == "refresh_token") {
      if (req.get_param_value("refresh_token") != kRefreshToken || req.get_param_value("client_id") != kClientID) {
        return deny("bad refresh token");
      }
    } else if (grant == "urn:ietf:params:oauth:grant-type:jwt-bearer") {
      std::string jwt = req.get_param_value("assertion");
      // The first and last dots split header, claims and signature; equal positions mean there is
      // just one dot and so no third part.
      size_t a = jwt.find('.'), b = jwt.rfind('.');
      if (a == std::string::npos || a == b) return deny("not a JWT");
      auto header = FromBase64URL(jwt.substr(0, a));
      auto claims = FromBase64URL(jwt.substr(a + 1, b - a - 1));
      auto sig = FromBase64URL(jwt.substr(b + 1));
      if (!header || !claims || !sig) return deny("bad encoding");
      EVP_MD_CTX* md = EVP_MD_CTX_new();
      // The signature covers the encoded text before the last dot, "header.claims", not the
      // decoded JSON, hence the length b over the raw JWT.
      bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(public_key_)) == 1 &&
                EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                                 reinterpret_cast<const unsigned char*>(jwt.data()), b) == 1;
      EVP_MD_CTX_free(md);
      if (!ok) return deny("bad signature");
      auto h = json::Parse(*header);
      auto c = json::Parse(*claims);
      // "exp" is compared with "iat" and not with the clock, so a JWT with iat 100 and exp 3700
      // passes whatever the time is.
      if (!h || !c || (*h)["alg"] != "RS256" || (*c)["iss"] != kEmail || (*c)["aud"] != URL() + "/token" ||
          !(*c)["exp"].is_number() || !(*c)["iat"].is_number() ||
          (*c)["exp"].get<int64_t>() <= (*c)["iat"].get<int64_t>()) {
        return deny("bad claims");
      }
    } else {
      return deny("unsupported grant type");
    }
    std::string token;
    {
      std::lock_guard lock(mu_);
      // Tokens are never removed, so the set's size gives the next number: the first is token-1,
      // the second token-2. Counting and inserting under one lock keeps two requests from getting
      // the same one.
      token = fmt::format("token-{}", tokens_.size() + 1);
      tokens_.insert(token);
    }
    res.set_content(fmt::format(R"({{"access_token":"{}","token_type":"Bearer","expires_in":3600}})", token),
                    "application/json");
  });
  http_.Get(R"(/storage/v1/b/([^/]+)/o)", [this](const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req)) {
      res.status = 401;
      return;
    }
    std::string bucket = req.matches[1];
    std::string start = req.get_param_value("startOffset"), end = req.get_param_value("endOffset");
    std::string prefix = req.get_param_value("prefix");
    // The page token is an offset into the filtered matches, not into the bucket, so a client must
    // repeat the same filters for each page.
    size_t from = req.has_param("pageToken") ? std::stoul(req.get_param_value("pageToken")) : 0;
    std::lock_guard lock(mu_);
    // Counted before the bucket lookup, so a listing of an unknown bucket counts too, but an
    // unauthorized one doesn't.
    ++list_calls_;
    auto b = buckets_.find(bucket);
    if (b == buckets_.end()) {
      res.status = 404;
      res.set_content(R"({"error":{"code":404,"message":"The specified bucket does not exist."}})", "application/json");
      return;
    }
    // Points into the map without copying the data, which is valid because the lock is held until
    // the handler returns. The map's key order makes the matches sorted by name, and the range
    // includes startOffset but excludes endOffset.
    std::vector<const std::pair<const std::string, Object>*> match;
    for (const auto& kv : b->second) {
      if (!start.empty() && kv.first < start) continue;
      if (!end.empty() && kv.first >= end) continue;
      if (!kv.first.starts_with(prefix)) continue;
      match.push_back(&kv);
    }
    json::Value out = {{"kind", "storage#objects"}};
    json::Value items = json::Value::array();
    for (size_t i = from; i < match.size() && i < from + static_cast<size_t>(page_size_); ++i) {
      json::Value item = {{"name", match[i]->first}, {"bucket", bucket},
                          {"size", std::to_string(match[i]->second.data.size())}};
      if (!match[i]->second.content_type.empty()) item["contentType"] = match[i]->second.content_type;
      if (!match[i]->second.content_encoding.empty()) item["contentEncoding"] = match[i]->second.content_encoding;
      items.push_back(item);
    }
    if (!items.empty()) out["items"] = items;
    // With a page size of 2 and five matches, the pages start at 0, 2 and 4; the first two carry
    // the tokens "2" and "4", and the last has none because 4 + 2 isn't below 5.
    if (from + static_cast<size_t>(page_size_) < match.size()) out["nextPageToken"] = std::to_string(from + page_size_);
    res.set_content(json::Marshal(out).value_or("{}"), "application/json");
  });
  // The last group also matches slashes, so an object name such as a/b/x.json stays whole.
  http_.Get(R"(/storage/v1/b/([^/]+)/o/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req)) {
      res.status = 401;
      return;
    }
    if (req.get_param_value("alt") != "media") {
      res.status = 400;
      return;
    }
    // Get locks mu_ on its own, so this handler must not hold the lock here.
    auto obj = Get(req.matches[1], req.matches[2]);
    if (!obj) {
      res.status = 404;
      res.set_content(R"({"error":{"code":404,"message":"No such object"}})", "application/json");
      return;
    }
    res.set_content(obj->data, obj->content_type.empty() ? "application/octet-stream" : obj->content_type);
  });
  http_.Post(R"(/upload/storage/v1/b/([^/]+)/o)", [this](const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req)) {
      res.status = 401;
      return;
    }
    if (req.get_param_value("uploadType") != "media" || req.get_param_value("name").empty()) {
      res.status = 400;
      return;
    }
    // Replaces an existing object of that name as a whole; its content encoding becomes empty
    // because none is passed.
    Put(req.matches[1], req.get_param_value("name"), req.body, req.get_header_value("Content-Type"));
    res.set_content(R"({"kind":"storage#object"})", "application/json");
  });
}

}  // namespace qo::fakegcs
