/*
 * Tests the three ingress readers separately, each against the nearest fake that shows its
 * behaviour. The ConfigMap reader talks over TLS to a fake API server, while the merging reader
 * and the cache mostly wrap a stub with a scripted answer. Counted requests and calls show what
 * was read and what came from the cache. Error texts are compared in full wherever the code under
 * test determines them.
 */
#include "internal/spaces/ingress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "testing/fakekube/fakekube.h"
#include "testing/httptest/tls.h"

namespace qo::spaces {
namespace {

using morvane::v1alpha1::Space;

// Fills only the three fields that the readers use: namespace and name identify the Space, and the
// API URL says where to connect.
Space MakeSpace(std::string ns, std::string name, std::string api_url) {
  Space s;
  s.metadata.namespace_ = std::move(ns);
  s.metadata.name = std::move(name);
  s.status.api_url = std::move(api_url);
  return s;
}

// A well-formed PEM block of another type, for telling "no PEM at all" apart from "PEM, but no
// certificate".
std::string PrivateKeyOnly(const httptest::TestCA& ca) { return ca.ca().key_pem; }

// A Space API served by fakekube over TLS with a bearer token.
class ConfigMapReaderTest : public ::testing::Test {
 protected:
  // The namespace must exist for the ConfigMap put there later. The server's own CA goes into the
  // base settings so that the client accepts its TLS certificate.
  void SetUp() override {
    ASSERT_TRUE(kube_.Start());
    ASSERT_TRUE(kube_.Seed("apiVersion: v1\nkind: Namespace\nmetadata: {name: morvane-system}\n"));
    base_.ca_data.assign(kube_.CAPEM().begin(), kube_.CAPEM().end());
  }
  // Stores the ConfigMap under its fixed name, so each call replaces what an earlier case
  // published. A failed ASSERT in here leaves only this helper, not the calling test.
  void Publish(json::Value data) {
    json::Value cm = {{"apiVersion", "v1"},
                      {"kind", "ConfigMap"},
                      {"metadata", {{"name", "ingress-public"}, {"namespace", "morvane-system"}}},
                      {"data", std::move(data)}};
    ASSERT_TRUE(kube_.Put(cm));
  }
  // Filters by resource, so other requests to the server don't disturb the count.
  int ConfigMapReads() const {
    int n = 0;
    for (const auto& r : kube_.Requests()) n += r.gvr.resource == "configmaps" ? 1 : 0;
    return n;
  }

  // Accepts only this token, which is what makes the "stale" case fail.
  fakekube::FakeKube kube_{{.tls = true, .token = "session-token"}};
  kubeconfig::RestConfig base_;
  // Signs nothing on the connection. It only supplies the certificate published as data, which is
  // separate from the CA that the TLS client trusts.
  httptest::TestCA space_ca_ = httptest::TestCA::Make("space CA");
};

// Each case changes one thing from a working setup, so its error can have only one cause. The key
// and certificate appear in both orders because only the first block decides.
TEST_F(ConfigMapReaderTest, ReadsAndChecksThePublishedIngress) {
  std::string cert = space_ca_.cert_pem();
  struct Case {
    std::string name;
    json::Value data;  // null: no ConfigMap at all
    std::string token;
    std::string want_error;
  } cases[] = {
      {"host and CA", {{"ingress-host", "https://space.example.com"}, {"ingress-ca", cert}}, "session-token", ""},
      {"CA followed by a key", {{"ingress-host", "h"}, {"ingress-ca", cert + PrivateKeyOnly(space_ca_)}}, "session-token", ""},
      {"no host", {{"ingress-ca", cert}}, "session-token", R"("ingress-host" not found in public ingress configmap)"},
      {"no CA", {{"ingress-host", "h"}}, "session-token", R"("ingress-ca" not found in public ingress configmap)"},
      {"key first",
       {{"ingress-host", "h"}, {"ingress-ca", PrivateKeyOnly(space_ca_) + cert}},
       "session-token",
       "CA string does not contain PEM certificate data"},
      {"CA not PEM", {{"ingress-host", "h"}, {"ingress-ca", "not pem"}}, "session-token",
       "CA string does not contain PEM certificate data"},
      {"certificate block that is not one",
       {{"ingress-host", "h"}, {"ingress-ca", "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n"}},
       "session-token",
       "CA cannot be parsed to x509 certificate: x509: malformed certificate"},
      {"no ConfigMap", nullptr, "session-token", "failed to connect to space through the API client"},
      {"session refused", {{"ingress-host", "h"}, {"ingress-ca", cert}}, "stale", "failed to connect to space through the API client"},
  };
  for (const auto& c : cases) {
    // The cases share one server, so the ConfigMap of the case before has to be removed here.
    // Whether there was one to remove doesn't matter.
    if (c.data.is_null()) {
      (void)kube_.Remove({"", "v1", "configmaps"}, "morvane-system", "ingress-public");
    } else {
      Publish(c.data);
    }
    // The token is fixed when a reader is built, so each case needs its own.
    ConfigMapReader reader(c.token, base_);
    auto in = reader.Get({}, MakeSpace("acme", "s1", kube_.URL()));
    if (c.want_error.empty()) {
      ASSERT_TRUE(in) << c.name << ": " << in.error().Message();
      // Host and CA must come back exactly as published, including the key that follows the
      // certificate in the second case.
      EXPECT_EQ(in->Host, c.data["ingress-host"].get<std::string>()) << c.name;
      EXPECT_EQ(in->CAData, c.data["ingress-ca"].get<std::string>()) << c.name;
    } else {
      ASSERT_FALSE(in) << c.name;
      EXPECT_EQ(in.error().Message(), c.want_error) << c.name;
    }
  }
}

TEST_F(ConfigMapReaderTest, SpaceWithoutAPIURLFailsWithoutAsking) {
  // Forgets the requests made so far, so an empty list below means that the reader itself sent
  // nothing.
  kube_.ClearRequests();
  ConfigMapReader reader("session-token", base_);
  auto in = reader.Get({}, MakeSpace("acme", "s1", ""));
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().Message(), "API URL not defined on space");
  EXPECT_TRUE(kube_.Requests().empty());
}

TEST_F(ConfigMapReaderTest, CacheReadsEachSpaceOnce) {
  Publish({{"ingress-host", "space.example.com"}, {"ingress-ca", space_ca_.cert_pem()}});
  auto cache = NewIngressCache(NewConfigMapReader("session-token", base_));
  // Counting starts here. The two reads of one Space then make one request, and the same name in
  // another namespace makes the second.
  kube_.ClearRequests();
  Space s1 = MakeSpace("acme", "s1", kube_.URL());
  auto first = cache->Get({}, s1);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = cache->Get({}, s1);
  ASSERT_TRUE(second);
  // The cached answer must equal the fresh one in both host and CA.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(ConfigMapReads(), 1);
  // Another namespace is another Space.
  ASSERT_TRUE(cache->Get({}, MakeSpace("other", "s1", kube_.URL())));
  EXPECT_EQ(ConfigMapReads(), 2);
}

// A reader with a scripted answer that counts its calls.
class StubReader : public IngressReader {
 public:
  Result<SpaceIngress> Get(const ctx::Ctx&, const Space& space) override {
    // Counted before any blocking, so a test can see that a read has begun while it is still held
    // up.
    ++calls;
    // A future can be taken from a promise only once; a second call throws. The blocked Space may
    // therefore be read just once per stub.
    if (block_on && space.metadata.name == *block_on) released.get_future().wait();
    if (fail) return Fail("space unreachable");
    // The host carries the Space's name, so a test can tell whose answer it got. The CA text isn't
    // PEM, which works because the merging reader checks only the bundle and not the CA it
    // receives.
    return SpaceIngress{.Host = space.metadata.name + ".example.com", .CAData = "SPACE CA\n"};
  }
  // Atomic because one thread polls it while another is inside Get.
  std::atomic<int> calls{0};
  bool fail = false;
  // A plain field, so it must be set before a second thread starts to use the stub.
  std::optional<std::string> block_on;
  std::promise<void> released;
};

class MergingReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stub_ = std::make_shared<StubReader>();
    fs_ = fs::NewMemMapFs();
  }
  // Writes the bundle and builds a new reader for each call, so no case depends on another. EXPECT
  // is used because the function returns a value.
  Result<SpaceIngress> Merge(const std::string& bundle) {
    EXPECT_TRUE(fs::WriteFile(*fs_, "/bundle.pem", bundle, 0644));
    MergingReader reader(stub_, "/bundle.pem", fs_);
    return reader.Get({}, MakeSpace("acme", "s1", "https://api"));
  }
  std::shared_ptr<StubReader> stub_;
  fs::FsPtr fs_;
  httptest::TestCA ca_ = httptest::TestCA::Make("custom CA");
};

TEST_F(MergingReaderTest, PutsTheBundleBeforeTheSpaceCA) {
  std::string cert = ca_.cert_pem();
  // The next line cuts off one character. This check makes sure that it is the line break and not
  // part of the END line.
  ASSERT_EQ(cert.back(), '\n');
  std::string unterminated = cert.substr(0, cert.size() - 1);
  struct Case {
    std::string name;
    std::string bundle;
    std::string want_ca;
  } cases[] = {
      {"ends with a line break", cert, cert + "SPACE CA\n"},
      {"no final line break gets one", unterminated, unterminated + "\nSPACE CA\n"},
      {"other blocks and text are kept", "# corporate roots\n" + ca_.ca().key_pem + cert,
       "# corporate roots\n" + ca_.ca().key_pem + cert + "SPACE CA\n"},
  };
  // The wanted text is compared whole, so an extra line break or a dropped comment or key block
  // would show.
  for (const auto& c : cases) {
    auto in = Merge(c.bundle);
    ASSERT_TRUE(in) << c.name << ": " << in.error().Message();
    EXPECT_EQ(in->Host, "s1.example.com") << c.name;
    EXPECT_EQ(in->CAData, c.want_ca) << c.name;
  }
}

TEST_F(MergingReaderTest, RejectsBadBundles) {
  // The two outer messages are the same for every bundle failure; the cases list only what follows
  // them.
  const std::string prefix = "failed to merge CA certificates for space s1: failed to load custom CA bundle: ";
  struct Case {
    std::string name;
    std::string bundle;
    std::string want;
  } cases[] = {
      {"only a private key", ca_.ca().key_pem, "invalid CA certificates in bundle: no valid certificates found in CA bundle"},
      {"empty", "", "invalid CA certificates in bundle: no valid certificates found in CA bundle"},
      {"a broken certificate after a good one",
       ca_.cert_pem() + "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n",
       "invalid CA certificates in bundle: invalid certificate found: x509: malformed certificate"},
  };
  for (const auto& c : cases) {
    auto in = Merge(c.bundle);
    ASSERT_FALSE(in) << c.name;
    EXPECT_EQ(in.error().Message(), prefix + c.want) << c.name;
  }

  // Nothing is ever written at this path. The end of the message comes from the file system, so
  // only the part up to the path is compared.
  MergingReader missing(stub_, "/nope.pem", fs_);
  auto in = missing.Get({}, MakeSpace("acme", "s1", "https://api"));
  ASSERT_FALSE(in);
  EXPECT_TRUE(in.error().Message().starts_with(prefix + "failed to read CA bundle file /nope.pem: "))
      << in.error().Message();
}

TEST_F(MergingReaderTest, WrappedFailureIsReturnedUnchanged) {
  stub_->fail = true;
  // This file doesn't exist either. Had the bundle been read first, the error would be about the
  // file and not the Space.
  MergingReader reader(stub_, "/not-read.pem", fs_);
  auto in = reader.Get({}, MakeSpace("acme", "s1", "https://api"));
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().Message(), "space unreachable");
}

TEST(IngressCacheTest, FailuresAreNotKept) {
  auto stub = std::make_shared<StubReader>();
  IngressCache cache(stub);
  Space s = MakeSpace("acme", "s1", "https://api");
  // The first Get fails and makes one call. The second succeeds and makes another, and the third
  // is a hit, so the count ends at 2. A stored failure would have left it at 1.
  stub->fail = true;
  EXPECT_FALSE(cache.Get({}, s));
  stub->fail = false;
  auto in = cache.Get({}, s);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Host, "s1.example.com");
  EXPECT_TRUE(cache.Get({}, s));
  EXPECT_EQ(stub->calls, 2);
}

// Holds one Space's read open on another thread and checks that the cache still serves and stores
// other Spaces meanwhile.
TEST(IngressCacheTest, SlowReadHoldsNoLock) {
  auto stub = std::make_shared<StubReader>();
  IngressCache cache(stub);
  Space fast = MakeSpace("acme", "fast", "https://api");
  Space slow = MakeSpace("acme", "slow", "https://api");
  // Puts "fast" in the cache and brings the call count to 1, so the loop below waits for the
  // second call, which is the slow one.
  ASSERT_TRUE(cache.Get({}, fast));
  stub->block_on = "slow";
  // The async policy forces a separate thread. A deferred task would not start before
  // pending.get(), and the loop below would spin forever.
  auto pending = std::async(std::launch::async, [&] { return cache.Get({}, slow); });
  while (stub->calls < 2) std::this_thread::yield();
  // The slow Space's read is under way; hits and other misses still go on.
  EXPECT_TRUE(cache.Get({}, fast));
  // A miss has to take the exclusive lock to store its result, so it would hang here if the slow
  // read held even a shared lock. EXPECT keeps the test going to the release below; returning
  // early would wait forever in the destructor of `pending`.
  EXPECT_TRUE(cache.Get({}, MakeSpace("acme", "third", "https://api")));
  // Must come before pending.get(), which otherwise waits for a read that nobody lets go.
  stub->released.set_value();
  auto got = pending.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Host, "slow.example.com");
}

}  // namespace
}  // namespace qo::spaces
