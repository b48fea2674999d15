/*
 * Runs registry processes and checks over HTTP that each mode behaves as asked: plain, basic auth,
 * TLS and bearer tokens. Each test gets its own registry from QO_REQUIRE_REGISTRY and sends
 * requests to the address that object reports, so no port is fixed here. The registry lasts as
 * long as the variable the macro declares, which the clean-up test uses by closing a scope early.
 * A refusal such as 401 arrives as a normal response; an error result means the exchange itself
 * failed.
 */
#include "testing/registry/registry.h"

#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/http/client.h"
#include "lib/json/base64.h"

namespace qo::registry {
namespace {

// Encodes "user:password" in base64, as HTTP basic authentication requires: user u with password p
// gives "Basic dTpw".
std::string BasicHeader(const Registry& reg) {
  std::string s;
  std::string raw = reg.Username() + ":" + reg.Password();
  json::AppendBase64(s, reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
  return "Basic " + s;
}

TEST(RegistryTest, PlainAnswersV2AndCleansUp) {
  // Copied out of the inner scope because reg is gone when they are checked.
  std::string dir;
  pid_t pid = -1;
  {
    QO_REQUIRE_REGISTRY(reg, {});
    http::Client client;
    auto r = client.Do(ctx::Background(), {.url = reg->URL() + "/v2/"});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status_code, 200);
    EXPECT_EQ(r->header.Get("Docker-Distribution-Api-Version"), "registry/2.0");
    dir = reg->Dir().str();
    pid = reg->Pid();
    EXPECT_TRUE(std::filesystem::exists(reg->StorageDir()));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  // Signal 0 delivers nothing and only probes the pid. An exited child that nobody waited for
  // still answers 0, so the process must also have been reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "registry process still there";
}

TEST(RegistryTest, TwoRegistriesDoNotShareAnything) {
  QO_REQUIRE_REGISTRY(a, {});
  QO_REQUIRE_REGISTRY(b, {});
  EXPECT_NE(a->Port(), b->Port());
  EXPECT_NE(a->StorageDir(), b->StorageDir());
}

TEST(RegistryTest, BasicAuthRefusesStrangers) {
  QO_REQUIRE_REGISTRY(reg, {.auth = Auth::kBasic});
  http::Client client;
  auto anon = client.Do(ctx::Background(), {.url = reg->URL() + "/v2/"});
  ASSERT_TRUE(anon) << anon.error().Message();
  EXPECT_EQ(anon->status_code, 401);
  EXPECT_EQ(anon->header.Get("Www-Authenticate"), "Basic realm=\"qo-test\"");
  auto ok = client.Do(ctx::Background(),
                      {.url = reg->URL() + "/v2/", .header = {{"Authorization", BasicHeader(*reg)}}});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->status_code, 200);
}

TEST(RegistryTest, TLSWithTestCA) {
  QO_REQUIRE_REGISTRY(reg, {.tls = true});
  EXPECT_EQ(reg->URL().substr(0, 8), "https://");
  http::Client untrusted;
  auto bad = untrusted.Do(ctx::Background(), {.url = reg->URL() + "/v2/"});
  // Without the test CA the exchange fails before there is a status; the assert guards the error()
  // call that follows.
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), http::kTLS)) << bad.error().Message();
  http::Client trusted(http::Options{.tls = {.ca_pem = reg->CAPem()}});
  auto ok = trusted.Do(ctx::Background(), {.url = reg->URL() + "/v2/"});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->status_code, 200);
}

TEST(RegistryTest, BearerTokensFromTheTokenServer) {
  QO_REQUIRE_REGISTRY(reg, {.auth = Auth::kBearer});
  http::Client client;
  auto anon = client.Do(ctx::Background(), {.url = reg->URL() + "/v2/"});
  ASSERT_TRUE(anon) << anon.error().Message();
  EXPECT_EQ(anon->status_code, 401);
  EXPECT_EQ(anon->header.Get("Www-Authenticate"),
            "Bearer realm=\"" + reg->TokenRealm() + "\",service=\"qo-test-registry\"");

  // A token for the right user opens the catalog.
  auto tok = client.Do(ctx::Background(),
                       {.url = reg->TokenRealm() + "?service=qo-test-registry&scope=registry:catalog:*",
                        .header = {{"Authorization", BasicHeader(*reg)}}});
  ASSERT_TRUE(tok) << tok.error().Message();
  ASSERT_EQ(tok->status_code, 200) << tok->body;
  // With exceptions off, malformed JSON gives a value that is not an object, so the assert below
  // reports the body.
  auto body = nlohmann::json::parse(tok->body, nullptr, false);
  ASSERT_TRUE(body.is_object() && body["token"].is_string()) << tok->body;
  auto cat = client.Do(ctx::Background(),
                       {.url = reg->URL() + "/v2/_catalog",
                        .header = {{"Authorization", "Bearer " + body["token"].get<std::string>()}}});
  ASSERT_TRUE(cat) << cat.error().Message();
  EXPECT_EQ(cat->status_code, 200) << cat->body << reg->Output();

  // Wrong credentials get no token.
  auto denied = client.Do(ctx::Background(), {.url = reg->TokenRealm() + "?service=qo-test-registry",
                                              .header = {{"Authorization", "Basic eDp5"}}});
  ASSERT_TRUE(denied) << denied.error().Message();
  EXPECT_EQ(denied->status_code, 401);
  // Counts the granted and the refused request; the anonymous and catalog calls went to the
  // registry itself.
  EXPECT_EQ(reg->TokenRequests().size(), 2u);
}

}  // namespace
}  // namespace qo::registry
