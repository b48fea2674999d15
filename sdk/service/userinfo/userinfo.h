// The signed-in user (GET v1/self).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/json/record.h"
#include "sdk/client.h"
#include "sdk/time.h"

namespace qo::sdk::userinfo {

// The id and the three name fields are written even when empty. The remaining texts and the times
// carry kOmitEmpty, so an empty one is left out of the JSON.
struct User {
  uint64_t id = 0;
  std::string username;
  std::string first_name;
  std::string last_name;
  std::string email;
  std::string biography;
  std::string location;
  // An optional, so that a time the reply does not give differs from a Time holding Go's zero
  // time.
  std::optional<Time> created_at;
  std::optional<Time> updated_at;
  std::optional<Time> deleted_at;
  static constexpr auto kFields = json::Fields(
      json::Field(&User::id, "id"), json::Field(&User::username, "username"),
      json::Field(&User::first_name, "firstName"), json::Field(&User::last_name, "lastName"),
      json::Field(&User::email, "email", json::kOmitEmpty), json::Field(&User::biography, "biography", json::kOmitEmpty),
      json::Field(&User::location, "location", json::kOmitEmpty),
      json::Field(&User::created_at, "createdAt", json::kOmitEmpty),
      json::Field(&User::updated_at, "updatedAt", json::kOmitEmpty),
      json::Field(&User::deleted_at, "deletedAt", json::kOmitEmpty));
};

struct GetResponse {
  // The feature names enabled for the user.
  std::vector<std::string> features;
  // Nested under its own "user" key, beside "features" and not merged with it.
  User user;
  static constexpr auto kFields =
      json::Fields(json::Field(&GetResponse::features, "features"), json::Field(&GetResponse::user, "user"));
};

class Client {
 public:
  explicit Client(Config cfg) : cfg_(std::move(cfg)) {}
  // Takes no id, because the path stands for the signed-in user.
  Result<GetResponse> Get(const ctx::Ctx& ctx) const;

 private:
  Config cfg_;
};

// Copies cfg, so the caller's Config is left as it was.
inline Client NewClient(const Config& cfg) { return Client(cfg); }

}  // namespace qo::sdk::userinfo
