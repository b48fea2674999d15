// An in-process fake of Google Cloud Storage's JSON API on 127.0.0.1, with
// a token endpoint that checks the service account's signed JWT (RS256)
// against a key pair made at start, and an authorized user's refresh token.
// Storage requests need a token it issued.
//
//   fakegcs::Server gcs;
//   ASSERT_TRUE(gcs.Start());
//   gcs.Put("usage", "account=a/date=2024-01-01/hour=00/x.json", "[]");
//   peer::TempDir dir; dir.Put("sa.json", gcs.ServiceAccountJSON());
//   // GOOGLE_APPLICATION_CREDENTIALS=dir/sa.json, endpoint gcs.URL()
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "testing/httptest/server.h"

namespace qo::fakegcs {

struct Object {
  std::string data;
  std::string content_type;
  std::string content_encoding;
};

class Server {
 public:
  // `page_size` objects per listing page.
  explicit Server(int page_size = 2);
  ~Server();
  Status Start();
  std::string URL() const { return http_.URL(); }

  // Credential files for the default-credential chain.
  std::string ServiceAccountJSON() const;
  std::string AuthorizedUserJSON() const;

  void Put(const std::string& bucket, const std::string& name, std::string data, std::string content_type = "",
           std::string content_encoding = "");
  // The stored object, or nothing.
  std::optional<Object> Get(const std::string& bucket, const std::string& name) const;
  // How many tokens were issued, and listing pages served.
  int TokensIssued() const;
  int ListCalls() const;

 private:
  bool Authorized(const httplib::Request& req) const;
  void Routes();

  int page_size_;
  httptest::Server http_;
  std::string private_pem_;
  void* public_key_ = nullptr;  // EVP_PKEY
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, Object>> buckets_;
  std::set<std::string> tokens_;
  int list_calls_ = 0;
};

}  // namespace qo::fakegcs
