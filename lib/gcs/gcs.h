// A small Google Cloud Storage client over the JSON API: object listings
// with start and end offsets (paged), whole-object reads and uploads, with
// the default credentials of Google's tools.
//
//   auto creds = QO_TRY(gcs::FindDefaultCredentials(ctx));
//   gcs::Client client({.endpoint = endpoint_flag, .credentials = creds});
//   auto page = QO_TRY(client.List(ctx, "bucket", {.start_offset = a, .end_offset = b}));
//   auto body = QO_TRY(client.Read(ctx, "bucket", page.items[0].name));
//
// Credentials: the JSON file named by GOOGLE_APPLICATION_CREDENTIALS, else
// ~/.config/gcloud/application_default_credentials.json; a service account
// ("type": "service_account") signs a JWT with its key (RS256) and trades it
// at its "token_uri" for an access token; an authorized user
// ("type": "authorized_user") trades its refresh token. Tokens are kept
// until shortly before they expire.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/gofmt/time.h"
#include "lib/http/client.h"

namespace qo::gcs {

// The object does not exist ("storage: object doesn't exist").
inline constexpr ErrorKind kObjectNotExist{"storage.ErrObjectNotExist"};

inline constexpr const char* kDefaultTokenURI = "https://oauth2.googleapis.com/token";
inline constexpr const char* kScope = "https://www.googleapis.com/auth/devstorage.read_write";

// Gives access tokens, fetching new ones when needed. Thread-safe.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual Result<std::string> Token(const ctx::Ctx& ctx) = 0;
};

// A token source for the credential JSON `json` (service account or
// authorized user). Fails on another type or a missing field.
Result<std::shared_ptr<TokenSource>> CredentialsFromJSON(std::string_view json, http::Client http = http::Client(),
                                                         std::function<gofmt::Time()> now = nullptr);

// The default credentials (see above): "google: could not find default
// credentials" when there are none.
Result<std::shared_ptr<TokenSource>> FindDefaultCredentials(http::Client http = http::Client());

struct ClientOptions {
  // The JSON API's base, "https://storage.googleapis.com/storage/v1/" by
  // default; a bare "http://host:port" gets "/storage/v1/" added.
  std::string endpoint;
  // Nothing sends requests without authorization (emulators).
  std::shared_ptr<TokenSource> credentials;
};

struct ObjectAttrs {
  std::string name;
  std::string content_type;
  std::string content_encoding;
  int64_t size = 0;
};

struct Query {
  std::string start_offset;
  std::string end_offset;
  std::string prefix;
  std::string page_token;
};

struct ListPage {
  std::vector<ObjectAttrs> items;
  std::string next_page_token;  // empty on the last page
};

class Client {
 public:
  explicit Client(ClientOptions opts, http::Client http = http::Client());

  // One page of the objects whose names sort at or after start_offset and
  // before end_offset (byte order).
  Result<ListPage> List(const ctx::Ctx& ctx, std::string_view bucket, const Query& q) const;
  // The whole object as a stream; kObjectNotExist when it is missing.
  Result<std::unique_ptr<http::ResponseStream>> Read(const ctx::Ctx& ctx, std::string_view bucket,
                                                     std::string_view object) const;
  // Stores `size` bytes of `body` as the object (one media upload).
  Status Upload(const ctx::Ctx& ctx, std::string_view bucket, std::string_view object, http::BodyReader body,
                int64_t size) const;

 private:
  Status Authorize(const ctx::Ctx& ctx, http::Request& req) const;
  std::string base_;
  std::string upload_base_;
  ClientOptions opts_;
  http::Client http_;
};

}  // namespace qo::gcs
