#include "lib/gcs/gcs.h"

#include <gtest/gtest.h>

#include "testing/fakegcs/fakegcs.h"

namespace qo::gcs {
namespace {

http::BodyReader StringBody(std::string data) {
  auto pos = std::make_shared<size_t>(0);
  return [data = std::move(data), pos](char* buf, size_t len) -> Result<size_t> {
    size_t n = std::min(len, data.size() - *pos);
    std::copy_n(data.data() + *pos, n, buf);
    *pos += n;
    return n;
  };
}

TEST(GCSClientTest, ListsReadsAndUploadsWithEitherCredential) {
  fakegcs::Server fake(2);
  ASSERT_TRUE(fake.Start());
  for (const char* name : {"account=a/date=2024-01-01/hour=00/1.json", "account=a/date=2024-01-01/hour=000/2.json",
                           "account=a/date=2024-01-01/hour=00/3.json", "account=a/date=2024-01-01/hour=01/4.json",
                           "account=a/date=2024-01-01/hour=00!/5.json"}) {
    fake.Put("usage", name, std::string("[") + name + "]", "application/json");
  }
  for (const auto& json : {fake.ServiceAccountJSON(), fake.AuthorizedUserJSON()}) {
    auto creds = CredentialsFromJSON(json);
    ASSERT_TRUE(creds) << creds.error().Message();
    Client client({.endpoint = fake.URL(), .credentials = *creds});
    ctx::Ctx c = ctx::Background();
    std::vector<std::string> names;
    Query q{.start_offset = "account=a/date=2024-01-01/hour=00/", .end_offset = "account=a/date=2024-01-01/hour=01/"};
    int pages = 0;
    do {
      auto page = client.List(c, "usage", q);
      ASSERT_TRUE(page) << page.error().Message();
      for (const auto& a : page->items) names.push_back(a.name);
      q.page_token = page->next_page_token;
      ++pages;
    } while (!q.page_token.empty());
    // Names between the two prefixes in byte order, hour=000 included.
    EXPECT_EQ(names, (std::vector<std::string>{"account=a/date=2024-01-01/hour=00/1.json",
                                               "account=a/date=2024-01-01/hour=00/3.json",
                                               "account=a/date=2024-01-01/hour=000/2.json"}));
    EXPECT_EQ(pages, 2);
    auto body = client.Read(c, "usage", names[0]);
    ASSERT_TRUE(body) << body.error().Message();
    EXPECT_EQ((*body)->ReadAll().value_or("?"), "[account=a/date=2024-01-01/hour=00/1.json]");
    auto missing = client.Read(c, "usage", "nope");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(Is(missing.error(), kObjectNotExist));
    ASSERT_TRUE(client.Upload(c, "usage", "reports/r.tgz", StringBody("tgz"), 3));
    ASSERT_TRUE(fake.Get("usage", "reports/r.tgz"));
    EXPECT_EQ(fake.Get("usage", "reports/r.tgz")->data, "tgz");
  }
  // One token per credential, reused for every request.
  EXPECT_EQ(fake.TokensIssued(), 2);

  auto unauthorized = Client({.endpoint = fake.URL()}).List(ctx::Background(), "usage", {});
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(unauthorized.error().Message(), "googleapi: Error 401: unexpected reply");
  auto unknown = CredentialsFromJSON(R"({"type":"external_account"})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "google: unknown credential type: external_account");
}

}  // namespace
}  // namespace qo::gcs
