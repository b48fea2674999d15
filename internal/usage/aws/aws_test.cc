/*
 * Runs the S3 window iterator against a local HTTP server that plays the bucket. The server's
 * handlers log each listing and download of the first hour, and the test drains every window as a
 * caller would. It then compares the event names and the logged request order.
 */
#include "internal/usage/aws/aws.h"

#include <gtest/gtest.h>

#include "testing/httptest/server.h"

namespace qo::usage::aws {
namespace {

// An S3 listing served in two pages, then the objects; the reader must list
// every page of the hour before it opens the hour's first object.
TEST(S3WindowIteratorTest, ReadsEveryPageOfAnHourInListingOrder) {
  httptest::Server s3;
  std::vector<std::string> order;
  // Handlers run on the server's threads, so the mutex guards the shared log.
  std::mutex mu;
  s3.Get("/usage/", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    std::string prefix = req.get_param_value("prefix");
    // The second hour gets an empty listing and leaves before logging, so order holds requests of
    // the first hour only.
    if (prefix != "account=acme/date=2024-01-01/hour=00/") {
      res.set_content("<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>", "application/xml");
      return;
    }
    bool second = req.get_param_value("continuation-token") == "page2";
    order.push_back(second ? "list 2" : "list 1");
    res.set_content(second ? "<ListBucketResult><Contents><Key>" + prefix + "b.json</Key></Contents>"
                             "<IsTruncated>false</IsTruncated></ListBucketResult>"
                           : "<ListBucketResult><Contents><Key>" + prefix + "a.json</Key></Contents>"
                             "<IsTruncated>true</IsTruncated><NextContinuationToken>page2</NextContinuationToken>"
                             "</ListBucketResult>",
                    "application/xml");
  });
  s3.Get(R"(/usage/account=acme/date=2024-01-01/hour=00/(\w)\.json)", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    std::string name = req.matches[1];
    order.push_back("get " + name);
    // The event's name is taken from the object's key, so the names read back show which objects
    // were read and in what order.
    res.set_content(R"([{"name":")" + name + R"("}])", "application/json");
  });
  ASSERT_TRUE(s3.Start());
  qo::aws::Config cfg;
  cfg.Region = "us-east-1";
  cfg.Credentials = {"AKID", "SECRET", "", "test"};
  qo::aws::S3Client client(cfg, {.endpoint = s3.URL()});
  // Two hours cut into one-hour windows give two windows, the second without events.
  auto it = NewWindowIterator(client, "usage", "acme", std::chrono::hours(1), *gofmt::ParseRFC3339("2024-01-01T00:00:00Z"),
                              *gofmt::ParseRFC3339("2024-01-01T02:00:00Z"));
  ASSERT_TRUE(it) << it.error().Message();
  std::vector<std::string> names;
  int windows = 0;
  while ((*it)->More()) {
    auto w = (*it)->Next();
    ASSERT_TRUE(w) << w.error().Message();
    ++windows;
    while (true) {
      auto e = w->reader->Read(ctx::Background());
      if (!e) {
        // The end of the stream arrives as an error; another error here is a real failure.
        ASSERT_TRUE(event::IsEOF(e.error())) << e.error().Message();
        break;
      }
      names.push_back(e->Name);
    }
    ASSERT_TRUE(w->reader->Close());
  }
  EXPECT_EQ(windows, 2);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  // A reader that opened objects page by page would log "list 1", "get a", "list 2", "get b"
  // instead.
  EXPECT_EQ(order, (std::vector<std::string>{"list 1", "list 2", "get a", "get b"}));
}

}  // namespace
}  // namespace qo::usage::aws
