/*
 * Runs the registry client end to end against harness registries and against FakeRegistry, an
 * in-process HTTP server with scripted replies. TestImage and TestIndex build their content in
 * memory from a seed, so what comes back can be compared byte for byte with what was written.
 * OptionsFor turns a harness registry into client Options and can hook a Recorded log into the
 * HTTP client. Counting request lines by prefix then tells a mount from an upload or a download.
 * Such counts depend on order: the log is emptied with Take between the setup and the operation
 * being measured.
 */
#include "lib/oci/remote/remote.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "lib/http/url.h"
#include "lib/json/base64.h"
#include "lib/oci/empty/empty.h"
#include "lib/oci/layer/layer.h"
#include "lib/oci/mutate/mutate.h"
#include "lib/proc/proc.h"
#include "lib/tar/tar.h"
#include "testing/hostileregistry/hostileregistry.h"
#include "testing/httptest/server.h"
#include "testing/matchers/matchers.h"
#include "testing/registry/registry.h"

namespace qo::remote {
namespace {

// Test images: random layers (stored as they are) and a config naming them.
class TestImage : public v1::Image {
 public:
  // Builds everything up front in the order the digests demand: layers first, then the config that
  // lists their diff IDs, then the manifest that holds the config's size and digest. The accessors
  // just hand out the stored results. The same seed, layer count, size and platform give the same
  // bytes again.
  TestImage(uint32_t seed, int layers, size_t layer_size, v1::Platform platform = {.architecture = "amd64",
                                                                                   .os = "linux"}) {
    std::mt19937 rng(seed);
    v1::ConfigFile cfg;
    cfg.SetPlatform(platform);
    std::vector<v1::Hash> diff_ids;
    v1::Manifest m;
    m.media_type = std::string(v1::kOCIManifestSchema1);
    for (int i = 0; i < layers; ++i) {
      std::string data(layer_size, '\0');
      // One generator runs on through all the layers, so they get different bytes and different
      // digests. Equal layers would be one blob to a registry and could upset the tests that count
      // one request per blob.
      for (char& c : data) c = static_cast<char>(rng());
      auto layer = v1::BlobLayer(data, std::string(v1::kOCIUncompressedLayer));
      layers_.push_back(layer);
      // The layer is stored uncompressed, so its diff ID (hash of the tar bytes) and its blob
      // digest (hash of the stored bytes) are the same value.
      diff_ids.push_back(v1::SHA256(data));
      m.layers.push_back({.media_type = std::string(v1::kOCIUncompressedLayer),
                          .size = static_cast<int64_t>(data.size()),
                          .digest = v1::SHA256(data)});
    }
    // Has to come before Marshal: the manifest below hashes the marshalled config, so a later
    // change to cfg would not be in the bytes that are served.
    cfg.SetDiffIDs(diff_ids);
    config_ = cfg.Marshal();
    m.config = {.media_type = std::string(v1::kOCIConfigJSON),
                .size = static_cast<int64_t>(config_.size()),
                .digest = v1::SHA256(config_)};
    manifest_ = v1::MarshalManifest(m);
  }
  Result<std::string> MediaType(const ctx::Ctx&) const override { return std::string(v1::kOCIManifestSchema1); }
  Result<std::string> RawManifest(const ctx::Ctx&) const override { return manifest_; }
  Result<std::string> RawConfigFile(const ctx::Ctx&) const override { return config_; }
  Result<std::vector<v1::LayerPtr>> Layers(const ctx::Ctx&) const override { return layers_; }

 private:
  std::vector<v1::LayerPtr> layers_;
  std::string config_;
  std::string manifest_;
};

class TestIndex : public v1::ImageIndex {
 public:
  // Lists the images in the order given, which is also the order in which the client's "no image
  // for platform" error names them.
  explicit TestIndex(std::vector<v1::ImagePtr> images) : images_(std::move(images)) {
    v1::IndexManifest im;
    im.media_type = std::string(v1::kOCIImageIndex);
    for (const auto& img : images_) {
      auto d = v1::DescriptorOf(ctx::Background(), *img);
      auto cfg = img->ConfigFile(ctx::Background());
      // An image whose descriptor or config cannot be read gets no entry in the index manifest.
      if (!d || !cfg) continue;
      // The platform comes from the image's own config, variant included. It is what lets a client
      // choose an entry without fetching the child images.
      d->platform = cfg->Platform();
      im.manifests.push_back(*d);
    }
    raw_ = v1::MarshalIndexManifest(im);
  }
  Result<std::string> MediaType(const ctx::Ctx&) const override { return std::string(v1::kOCIImageIndex); }
  Result<std::string> RawManifest(const ctx::Ctx&) const override { return raw_; }
  // Finds a child by computing each image's digest until one matches h. A digest that matches none
  // gives kNotFound.
  Result<v1::ImagePtr> Image(const ctx::Ctx& ctx, const v1::Hash& h) const override {
    for (const auto& img : images_) {
      auto d = img->Digest(ctx);
      if (d && *d == h) return img;
    }
    return Fail(Error::Make("no such image", {}, v1::kNotFound));
  }
  // Holds images and no nested indexes, so a lookup fails whatever the digest.
  Result<v1::IndexPtr> Index(const ctx::Ctx&, const v1::Hash&) const override {
    return Fail(Error::Make("no such index", {}, v1::kNotFound));
  }

 private:
  std::vector<v1::ImagePtr> images_;
  std::string raw_;
};

// Reads a stream to its end and returns its bytes, or the error's text in angle brackets, so that
// EXPECT_EQ prints the cause. With `err` the caller also gets the error itself to test its code;
// on success `err` is left as it was, which is why callers preset it to a dummy error that cannot
// pass for the expected one.
std::string ReadSource(v1::Source& src, Error* err = nullptr) {
  auto all = v1::ReadAll(src);
  if (!all) {
    if (err) *err = all.error();
    return "<error: " + all.error().Message() + ">";
  }
  return *all;
}

// Options for a harness registry: its CA, its credentials, and a record of
// every request sent ("METHOD path?query").
struct Recorded {
  // Held by shared_ptr, as is the list, so that copies of a Recorded share one log: the copy
  // inside the client's request hook writes to what the test's own copy reads.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  // Returns the log and empties it under one lock, so no request falls between the copy and the
  // clear. Tests also call it just to start counting from zero.
  std::vector<std::string> Take() {
    std::lock_guard lock(*mu);
    auto out = *lines;
    lines->clear();
    return out;
  }
  // The prefix covers method and path together: "PUT /v2/src/app/blobs/uploads/" counts finished
  // blob uploads but not the manifest's PUT, which goes to /v2/src/app/manifests/.
  size_t Count(std::string_view prefix) {
    std::lock_guard lock(*mu);
    return static_cast<size_t>(
        std::count_if(lines->begin(), lines->end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
};

// Makes a new client that trusts the registry's CA. Without `rec` no hook is set and requests go
// unrecorded.
Options OptionsFor(const registry::Registry& reg, Recorded* rec = nullptr) {
  Options o;
  http::Options ho{.tls = {.ca_pem = reg.CAPem()}};
  if (rec) {
    // The hook captures a copy, not the pointer, so the log stays alive for as long as a client
    // holds the hook.
    Recorded r = *rec;
    ho.on_request = [r](const ctx::Ctx&, http::Request& req) {
      auto u = http::ParseURL(req.url);
      // Keeps path and query but drops scheme and host, so prefixes need not know the registry's
      // port. A URL that does not parse is logged whole.
      std::string target = u ? std::string(u->encoded_target()) : req.url;
      // Blobs move several at a time, so the hook can run on several threads at once.
      std::lock_guard lock(*r.mu);
      r.lines->push_back(req.method + " " + target);
    };
  }
  o.transport.client = http::Client(ho);
  if (!reg.Username().empty()) o.auth = authn::Basic(reg.Username(), reg.Password());
  return o;
}

// Parses a reference that a test expects to be good. A bad one is recorded as a failure and
// replaced by a harmless valid reference, so the test goes on to its own checks instead of
// dereferencing an error.
name::Reference Ref(const std::string& text) {
  auto r = name::ParseReference(text);
  // The streamed part is evaluated only when the check fails, so error() is not asked of a good
  // result.
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : *name::ParseReference("x/y:z");
}

// `skopeo inspect --raw` of a reference on the harness registry.
Result<std::string> SkopeoRaw(const registry::Registry& reg, const std::string& ref) {
  auto skopeo = peer::FindProgram("skopeo");
  // A missing skopeo comes back as an error, which the callers' ASSERT_TRUE(raw) turns into a
  // failed test, not a skipped one.
  if (!skopeo) return Fail(peer::MissingMessage("skopeo"));
  std::vector<std::string> args = {*skopeo, "inspect", "--raw"};
  if (reg.TLS()) {
    // skopeo takes a directory of certificates, not a file, and treats files in it ending in .crt
    // as CAs. The directory must exist before the certificate is written there.
    std::filesystem::create_directories(reg.Dir() / "certs");
    reg.Dir().Put("certs/ca.crt", reg.CAPem());
    args.push_back("--cert-dir=" + reg.Dir().Path("certs"));
  } else {
    args.push_back("--tls-verify=false");
  }
  if (!reg.Username().empty()) args.push_back("--creds=" + reg.Username() + ":" + reg.Password());
  args.push_back("docker://" + ref);
  // HOME points into the registry's own directory, so that settings and credentials in the user's
  // home do not affect the result.
  return proc::Output(ctx::Background(), {.args = args, .extra_env = {"HOME=" + reg.Dir().str()}});
}

struct RegistryCase {
  std::string label;
  registry::Options options;
};

// Each entry differs from the plain registry in one option, so the label in a failure's trace
// tells whether authentication or TLS is involved.
const RegistryCase kRegistries[] = {
    {"plain", {}},
    {"basic", {.auth = registry::Auth::kBasic}},
    {"tls", {.tls = true}},
    {"bearer", {.auth = registry::Auth::kBearer}},
};

// Takes one image through its whole life: write, HEAD, an independent read by skopeo, lazy reads
// by tag and by digest, a second tag, deletion. The deletion has to be last, as it removes the
// manifest the earlier steps read.
TEST(RemoteTest, ImagesRoundTripOnEveryRegistry) {
  for (const RegistryCase& c : kRegistries) {
    SCOPED_TRACE(c.label);
    QO_REQUIRE_REGISTRY(reg, c.options);
    Options opts = OptionsFor(*reg);
    auto img = std::make_shared<TestImage>(1, 3, 10000);
    auto ref = Ref(reg->Host() + "/team/app:v1");
    auto st = Write(ctx::Background(), ref, *img, opts);
    ASSERT_TRUE(st) << st.error().Message();

    auto want_digest = img->Digest(ctx::Background());
    auto want_raw = img->RawManifest(ctx::Background());
    ASSERT_TRUE(want_digest && want_raw);
    auto head = Head(ctx::Background(), ref, opts);
    ASSERT_TRUE(head) << head.error().Message();
    EXPECT_EQ(head->digest, *want_digest);
    EXPECT_EQ(head->media_type, v1::kOCIManifestSchema1);
    EXPECT_EQ(head->size, static_cast<int64_t>(want_raw->size()));

    // skopeo sees exactly the manifest we wrote.
    auto raw = SkopeoRaw(*reg, reg->Host() + "/team/app:v1");
    ASSERT_TRUE(raw) << raw.error().Message();
    EXPECT_EQ(*raw, *want_raw);

    // Read back lazily, by tag and by digest.
    for (const std::string& r : {reg->Host() + "/team/app:v1", reg->Host() + "/team/app@" + want_digest->String()}) {
      auto got = Image(ctx::Background(), Ref(r), opts);
      ASSERT_TRUE(got) << got.error().Message();
      auto got_raw = (*got)->RawManifest(ctx::Background());
      ASSERT_TRUE(got_raw);
      EXPECT_EQ(*got_raw, *want_raw);
      auto cfg = (*got)->RawConfigFile(ctx::Background());
      ASSERT_TRUE(cfg) << cfg.error().Message();
      // The bytes are compared, not the parsed config: the manifest names the config by digest, so
      // even a reformatted copy would be a different blob.
      EXPECT_THAT(img->RawConfigFile(ctx::Background()), IsOkAndHolds(*cfg));
      auto layers = (*got)->Layers(ctx::Background());
      auto want_layers = img->Layers(ctx::Background());
      ASSERT_TRUE(layers && want_layers);
      ASSERT_EQ(layers->size(), 3u);
      for (size_t i = 0; i < layers->size(); ++i) {
        auto a = (*layers)[i]->Compressed(ctx::Background());
        auto b = (*want_layers)[i]->Compressed(ctx::Background());
        ASSERT_TRUE(a && b) << (a ? "" : a.error().Message());
        EXPECT_EQ(ReadSource(**a), ReadSource(**b));
        auto diff = (*layers)[i]->DiffID(ctx::Background());
        ASSERT_TRUE(diff) << diff.error().Message();
        EXPECT_EQ(*diff, *(*want_layers)[i]->DiffID(ctx::Background()));
      }
    }

    // Tags, a second tag, and deletion.
    auto got = Get(ctx::Background(), ref, opts);
    // The manifest bytes fetched here are what Tag puts under v2 below, so both tags name the same
    // digest.
    ASSERT_TRUE(got) << got.error().Message();
    auto tag2 = name::Tag::New(reg->Host() + "/team/app:v2");
    ASSERT_TRUE(tag2);
    ASSERT_TRUE(Tag(ctx::Background(), *tag2, *got, opts));
    auto tags = List(ctx::Background(), ref.Context(), opts);
    ASSERT_TRUE(tags) << tags.error().Message();
    // Sorted because the test is about which tags exist, not the order in which the registry lists
    // them.
    std::sort(tags->begin(), tags->end());
    EXPECT_EQ(*tags, (std::vector<std::string>{"v1", "v2"}));
    // Deletes by digest, which takes away the manifest both tags point to. HEAD of v1 therefore
    // gives 404 below although no tag was deleted by name.
    auto del = Delete(ctx::Background(), Ref(reg->Host() + "/team/app@" + want_digest->String()), opts);
    ASSERT_TRUE(del) << del.error().Message();
    auto gone = Head(ctx::Background(), ref, opts);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(IsStatus(gone.error(), 404)) << gone.error().Message();
  }
}

// Writes a two-platform index in one call, then reads it back in two ways: Image() picks a child
// by platform, Index() hands out children by digest.
TEST(RemoteTest, IndexesRoundTripOnEveryRegistry) {
  for (const RegistryCase& c : kRegistries) {
    SCOPED_TRACE(c.label);
    QO_REQUIRE_REGISTRY(reg, c.options);
    Options opts = OptionsFor(*reg);
    auto amd = std::make_shared<TestImage>(2, 2, 3000, v1::Platform{.architecture = "amd64", .os = "linux"});
    auto arm = std::make_shared<TestImage>(3, 2, 3000,
                                           v1::Platform{.architecture = "arm64", .os = "linux", .variant = "v8"});
    TestIndex idx({amd, arm});
    auto ref = Ref(reg->Host() + "/multi:latest");
    auto st = WriteIndex(ctx::Background(), ref, idx, opts);
    ASSERT_TRUE(st) << st.error().Message();
    auto want = idx.RawManifest(ctx::Background());
    ASSERT_TRUE(want);
    auto raw = SkopeoRaw(*reg, reg->Host() + "/multi:latest");
    ASSERT_TRUE(raw) << raw.error().Message();
    EXPECT_EQ(*raw, *want);

    auto head = Head(ctx::Background(), ref, opts);
    ASSERT_TRUE(head) << head.error().Message();
    EXPECT_EQ(head->media_type, v1::kOCIImageIndex);
    EXPECT_THAT(idx.Digest(ctx::Background()), IsOkAndHolds(head->digest));

    // The image for a platform, through the index.
    Options arm_opts = opts;
    // No variant is asked for, while the index entry says v8: a platform without a variant still
    // matches linux/arm64/v8.
    arm_opts.platform = v1::Platform{.architecture = "arm64", .os = "linux"};
    auto img = Image(ctx::Background(), ref, arm_opts);
    ASSERT_TRUE(img) << img.error().Message();
    auto img_digest = (*img)->Digest(ctx::Background());
    ASSERT_THAT(img_digest, IsOk());
    EXPECT_THAT(arm->Digest(ctx::Background()), IsOkAndHolds(*img_digest));
    Options s390 = opts;
    s390.platform = v1::Platform{.architecture = "s390x", .os = "linux"};
    auto none = Image(ctx::Background(), ref, s390);
    ASSERT_FALSE(none);
    // The whole message is compared, because it must let a user see what to ask for instead: the
    // reference, the platform that was wanted, and those on offer with their variants.
    EXPECT_EQ(none.error().Message(), reg->Host() +
                                          "/multi:latest: no image for platform linux/s390x in the index (it has: "
                                          "linux/amd64, linux/arm64/v8)");

    auto got = Index(ctx::Background(), ref, opts);
    ASSERT_TRUE(got) << got.error().Message();
    auto amd_digest = amd->Digest(ctx::Background());
    ASSERT_THAT(amd_digest, IsOk());
    auto child = (*got)->Image(ctx::Background(), *amd_digest);
    ASSERT_TRUE(child) << child.error().Message();
    auto child_config = (*child)->RawConfigFile(ctx::Background());
    ASSERT_THAT(child_config, IsOk());
    EXPECT_THAT(amd->RawConfigFile(ctx::Background()), IsOkAndHolds(*child_config));
    // A well-formed digest that the index does not list, so the failure is about the lookup and
    // not about parsing.
    auto stranger = (*got)->Image(ctx::Background(), v1::SHA256("nothing"));
    ASSERT_FALSE(stranger);
    EXPECT_TRUE(Is(stranger.error(), v1::kNotFound));
  }
}

// Writes one image four times and tells from the request log how the blobs got there: uploaded,
// mounted, streamed through the client, or found already present.
TEST(RemoteTest, CopiesBetweenRepositoriesByMounting) {
  QO_REQUIRE_REGISTRY(reg, {.auth = registry::Auth::kBearer});
  Recorded rec;
  Options opts = OptionsFor(*reg, &rec);
  auto img = std::make_shared<TestImage>(4, 4, 20000);
  ASSERT_TRUE(Write(ctx::Background(), Ref(reg->Host() + "/src/app:v1"), *img, opts));
  // With chunk_size 0 a blob takes one PUT, so PUTs equal blobs uploaded.
  EXPECT_EQ(rec.Count("PUT /v2/src/app/blobs/uploads/"), 5u);  // four layers and the config
  rec.Take();

  // The image must be read back from the registry: its layers then know they came from src/app,
  // which is where a mount takes them from. The in-memory `img` has no such origin.
  auto src = Image(ctx::Background(), Ref(reg->Host() + "/src/app:v1"), opts);
  ASSERT_TRUE(src) << src.error().Message();
  ASSERT_TRUE(Write(ctx::Background(), Ref(reg->Host() + "/dst/app:v1"), **src, opts));
  // Every blob was mounted, none uploaded or downloaded.
  EXPECT_EQ(rec.Count("POST /v2/dst/app/blobs/uploads/?mount=sha256:"), 5u);
  // The prefix stops at /blobs/, so an upload under any path below it would be counted.
  EXPECT_EQ(rec.Count("PUT /v2/dst/app/blobs/"), 0u);
  EXPECT_EQ(rec.Count("GET /v2/src/app/blobs/"), 0u);
  // Mounted blobs must not change the manifest: skopeo has to see in dst the same bytes that were
  // written to src.
  auto raw = SkopeoRaw(*reg, reg->Host() + "/dst/app:v1");
  ASSERT_TRUE(raw) << raw.error().Message();
  EXPECT_THAT(img->RawManifest(ctx::Background()), IsOkAndHolds(*raw));

  // Without mounts the blobs really travel, and nothing is sent twice.
  rec.Take();
  Options copy = opts;
  copy.mount = false;
  ASSERT_TRUE(Write(ctx::Background(), Ref(reg->Host() + "/dst2/app:v1"), **src, copy));
  // Four layers and the config. The config is among them because `src` has not fetched it so far:
  // the mounting write above made no blob GET at all.
  EXPECT_EQ(rec.Count("GET /v2/src/app/blobs/"), 5u);
  EXPECT_EQ(rec.Count("PUT /v2/dst2/app/blobs/uploads/"), 5u);
  rec.Take();
  // Same repository, new tag: five HEADs find the five blobs in place and no blob is sent. The
  // manifest's own PUT goes to /manifests/ and is not counted here.
  ASSERT_TRUE(Write(ctx::Background(), Ref(reg->Host() + "/dst2/app:v2"), **src, copy));
  EXPECT_EQ(rec.Count("HEAD /v2/dst2/app/blobs/"), 5u);
  EXPECT_EQ(rec.Count("PUT /v2/dst2/app/blobs/"), 0u);
}

TEST(RemoteTest, ChunkedUploads) {
  QO_REQUIRE_REGISTRY(reg, {});
  Recorded rec;
  Options opts = OptionsFor(*reg, &rec);
  // The layer's 10000 bytes go out as 4096 + 4096 + 1808, three PATCH requests. The config is
  // smaller than one chunk and takes a single one, four in all.
  opts.chunk_size = 4096;
  auto img = std::make_shared<TestImage>(5, 1, 10000);
  ASSERT_TRUE(Write(ctx::Background(), Ref(reg->Host() + "/chunked:v1"), *img, opts));
  EXPECT_EQ(rec.Count("PATCH /v2/chunked/blobs/uploads/"), 4u);  // 3 for the layer, 1 for the config
  auto got = Image(ctx::Background(), Ref(reg->Host() + "/chunked:v1"), opts);
  ASSERT_TRUE(got) << got.error().Message();
  auto layers = (*got)->Layers(ctx::Background());
  ASSERT_TRUE(layers && layers->size() == 1);
  auto blob = (*layers)[0]->Compressed(ctx::Background());
  ASSERT_TRUE(blob);
  auto want = (*img->Layers(ctx::Background()))[0]->Compressed(ctx::Background());
  ASSERT_TRUE(want);
  // Reading the layer back shows that the chunks were joined in the right order and without gaps.
  EXPECT_EQ(ReadSource(**blob), ReadSource(**want));
}

TEST(RemoteTest, CatalogAcrossPages) {
  QO_REQUIRE_REGISTRY(reg, {.auth = registry::Auth::kBasic});
  Recorded rec;
  Options opts = OptionsFor(*reg, &rec);
  auto img = std::make_shared<TestImage>(6, 1, 100);
  std::vector<std::string> want;
  for (int i = 0; i < 5; ++i) {
    std::string repo = fmt::format("r{}", i);
    want.push_back(repo);
    ASSERT_TRUE(Write(ctx::Background(), Ref(reg->Host() + "/" + repo + ":t"), *img, opts));
  }
  // Forgets the requests of the five writes, so that the count below is about the catalog alone.
  rec.Take();
  // Five repositories in pages of two: r0 and r1, r2 and r3, then r4, hence the three requests
  // expected below.
  opts.page_size = 2;
  auto reg_name = name::Registry::New(reg->Host());
  ASSERT_TRUE(reg_name);
  auto all = Catalog(ctx::Background(), *reg_name, opts);
  ASSERT_TRUE(all) << all.error().Message();
  // Compared without sorting: the names were made in ascending order, and the pages must be joined
  // in the order they came.
  EXPECT_EQ(*all, want);
  EXPECT_EQ(rec.Count("GET /v2/_catalog"), 3u);
}

// A registry played by a test server: tags in pages, and replies that lie.
class FakeRegistry {
 public:
  // The handlers capture `this` and read the public fields when a request arrives, so a test can
  // change a reply between two requests. The strings have no lock: set them while no request is
  // running.
  FakeRegistry() {
    // Answers the client's ping with 200 and no challenge, so the tests here need no credentials.
    srv_.Get("/v2/", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    // Gives the tags two at a time, whatever page size is asked for, starting after the tag named
    // in `last`. For last=b it skips a and b, returns c and d, and links to last=d; the next reply
    // holds e alone and has no link.
    srv_.Get("/v2/paged/tags/list", [this](const httplib::Request& req, httplib::Response& res) {
      std::string last = req.get_param_value("last");
      std::vector<std::string> all = {"a", "b", "c", "d", "e"};
      nlohmann::json tags = nlohmann::json::array();
      size_t i = 0;
      while (i < all.size() && !last.empty() && all[i] <= last) ++i;
      for (size_t k = 0; k < 2 && i < all.size(); ++k, ++i) tags.push_back(all[i]);
      // A link is sent only while tags remain, and its absence is what ends the client's loop.
      // Getting here means two tags were pushed, so i is at least 2 and all[i - 1] is the last tag
      // of this page.
      if (i < all.size()) {
        res.set_header("Link", "</v2/paged/tags/list?n=2&last=" + all[i - 1] + ">; rel=\"next\"");
      }
      res.set_content(nlohmann::json{{"name", "paged"}, {"tags", tags}}.dump(), "application/json");
    });
    // The first request comes without a page size, so the link leads to a new URL; the reply to
    // that one links to itself.
    srv_.Get("/v2/circle/tags/list", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Link", "</v2/circle/tags/list?n=1>; rel=\"next\"");
      res.set_content(R"({"name":"circle","tags":["x"]})", "application/json");
    });
    // Replies with status 200, as a login page in front of a registry might, so the content type
    // is what gives it away.
    srv_.Get("/v2/html/manifests/.*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!DOCTYPE html><html><body>Sign in</body></html>", "text/html");
    });
    srv_.Get("/v2/liar/manifests/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Docker-Content-Digest", announced_);
      res.set_content(manifest_, "application/vnd.oci.image.manifest.v1+json");
      (void)req;
    });
    // Serves the same bytes for whichever digest is asked; they are right only for a test that
    // asks for blob_'s own hash.
    srv_.Get("/v2/liar/blobs/(.*)", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(blob_, "application/octet-stream");
    });
    // Blobs served from elsewhere, as registries backed by object stores do.
    srv_.Get("/v2/moved/blobs/(.*)", [](const httplib::Request& req, httplib::Response& res) {
      // The Location is a bare path, so the client has to resolve it against the URL it asked for.
      // The captured group is the digest.
      res.status = 307;
      res.set_header("Location", "/storage/" + std::string(req.matches[1]));
    });
    srv_.Get("/storage/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      storage_auth_ = req.get_header_value("Authorization");
      res.set_content(blob_, "application/octet-stream");
    });
    // A registry that takes uploads and counts how many run at once.
    srv_.Get("/v2/par/blobs/(.*)", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // All uploads are sent to one location, so a single PUT handler sees and counts them all.
    srv_.Post("/v2/par/blobs/uploads/", [](const httplib::Request&, httplib::Response& res) {
      res.status = 202;
      res.set_header("Location", "/upload/x");
    });
    srv_.Put("/upload/x", [this](const httplib::Request&, httplib::Response& res) {
      // The increment returns the new count, this upload included, in one atomic step. Reading
      // in_flight_ again separately could give another thread's value.
      int now = ++in_flight_;
      int seen = max_in_flight_.load();
      // Raises the maximum to `now` unless it is already that high. A failed exchange loads the
      // current maximum into `seen`: with now = 2, if another thread has just stored 3, the loop
      // sees 2 > 3 is false and ends without lowering it.
      while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // lets uploads overlap
      --in_flight_;
      // Counted before the reply goes out, so by the time Write returns, the finished uploads are
      // in the total.
      ++uploads_;
      res.status = 201;
    });
    srv_.Put("/v2/par/manifests/(.*)", [](const httplib::Request&, httplib::Response& res) { res.status = 201; });
  }
  Status Start() { return srv_.Start(); }
  std::string Host() const { return fmt::format("127.0.0.1:{}", srv_.port()); }

  std::string manifest_ = R"({"schemaVersion":2})";
  std::string announced_;
  std::string blob_ = "not what you asked for";
  std::string storage_auth_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  std::atomic<int> uploads_{0};

 private:
  // Declared after the fields its handlers use. Members are destroyed in reverse order, so the
  // server goes first and those fields outlive it; keep it last.
  httptest::Server srv_;
};

TEST(RemoteTest, TagsAcrossPages) {
  FakeRegistry fake;
  ASSERT_TRUE(fake.Start());
  auto repo = name::Repository::New(fake.Host() + "/paged");
  ASSERT_TRUE(repo);
  // Expects the three pages joined in order, with the link followed until a reply has none.
  auto tags = List(ctx::Background(), *repo, {.page_size = 2});
  ASSERT_TRUE(tags) << tags.error().Message();
  EXPECT_EQ(*tags, (std::vector<std::string>{"a", "b", "c", "d", "e"}));

  auto circle = name::Repository::New(fake.Host() + "/circle");
  ASSERT_TRUE(circle);
  // Default options, so no "n" is sent at first. The URL in the expected error is the one from the
  // link, the page that turned up a second time.
  auto loop = List(ctx::Background(), *circle);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().Message(),
            fmt::format("listing http://{}/v2/circle/tags/list?n=1: the registry's pages lead in a circle", fake.Host()));
}

TEST(RemoteTest, RepliesThatDoNotMatchTheirDigestAreRefused) {
  FakeRegistry fake;
  ASSERT_TRUE(fake.Start());
  // `real` is the hash of the bytes the server sends; `other` is a valid digest of something else,
  // so it passes parsing and fails only when compared.
  v1::Hash real = v1::SHA256(fake.manifest_);
  v1::Hash other = v1::SHA256("something else");

  // Asked by digest, served other bytes.
  auto by_digest = Get(ctx::Background(), Ref(fake.Host() + "/liar@" + other.String()));
  ASSERT_FALSE(by_digest);
  EXPECT_TRUE(Is(by_digest.error(), v1::kDigestMismatch)) << by_digest.error().Message();
  EXPECT_EQ(by_digest.error().Message(),
            fmt::format("GET http://{}/v2/liar/manifests/{}: manifest digest mismatch: expected {}, got {}",
                        fake.Host(), other, other, real));

  // Asked by tag, announced a digest the bytes do not have.
  fake.announced_ = other.String();
  auto by_tag = Get(ctx::Background(), Ref(fake.Host() + "/liar:v1"));
  ASSERT_FALSE(by_tag);
  EXPECT_TRUE(Is(by_tag.error(), v1::kDigestMismatch)) << by_tag.error().Message();

  // A blob whose bytes are not the digest: the stream fails at its end.
  auto repo = name::Repository::New(fake.Host() + "/liar");
  ASSERT_TRUE(repo);
  auto r = Repo::Open(ctx::Background(), *repo, "pull", {});
  ASSERT_TRUE(r) << r.error().Message();
  // Opening succeeds even though the bytes are wrong: they are hashed while being read, so the
  // mismatch can show only at the end of the stream.
  auto blob = r->Blob(ctx::Background(), other);
  ASSERT_TRUE(blob) << blob.error().Message();
  Error err = New("none");
  ReadSource(**blob, &err);
  EXPECT_TRUE(Is(err, v1::kDigestMismatch)) << err.Message();

  // A manifest pushed under a digest that is not its own never leaves.
  auto put = r->Put(ctx::Background(), other.String(), fake.manifest_, v1::kOCIManifestSchema1);
  ASSERT_FALSE(put);
  // The fake has no PUT handler for this repository, so a digest mismatch can come only from the
  // client's own check and not from a reply.
  EXPECT_TRUE(Is(put.error(), v1::kDigestMismatch));
}

TEST(RemoteTest, UploadsRunAtMostJobsAtOnce) {
  FakeRegistry fake;
  ASSERT_TRUE(fake.Start());
  auto img = std::make_shared<TestImage>(10, 8, 100);
  auto st = Write(ctx::Background(), Ref(fake.Host() + "/par:v1"), *img, {.jobs = 3});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(fake.uploads_.load(), 9);  // eight layers and the config
  // An upper bound only: how far uploads overlap depends on scheduling, so fewer at once is not a
  // failure.
  EXPECT_LE(fake.max_in_flight_.load(), 3);
}

TEST(RemoteTest, BlobsFollowRedirects) {
  FakeRegistry fake;
  ASSERT_TRUE(fake.Start());
  auto repo = name::Repository::New(fake.Host() + "/moved");
  ASSERT_TRUE(repo);
  auto r = Repo::Open(ctx::Background(), *repo, "pull", {});
  ASSERT_TRUE(r) << r.error().Message();
  // Digest and size are those of blob_ itself, so the stream ends without an error only if the
  // bytes behind the redirect are the ones asked for.
  auto blob = r->Blob(ctx::Background(), v1::SHA256(fake.blob_), static_cast<int64_t>(fake.blob_.size()));
  ASSERT_TRUE(blob) << blob.error().Message();
  EXPECT_EQ(ReadSource(**blob), fake.blob_);
}

TEST(RemoteTest, CredentialsFromTheKeychain) {
  QO_REQUIRE_REGISTRY(reg, {.auth = registry::Auth::kBasic});
  std::string auth;
  std::string raw = reg->Username() + ":" + reg->Password();
  json::AppendBase64(auth, reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
  // Writes a Docker config: the registry's host maps to the base64 of "username:password". The
  // doubled braces are fmt's escape for single ones.
  reg->Dir().Put("docker/config.json", fmt::format(R"({{"auths":{{"{}":{{"auth":"{}"}}}}}})", reg->Host(), auth));
  std::string dir = reg->Dir().Path("docker");
  // Built without OptionsFor, which would fill in `auth`; the keychain is consulted only when
  // `auth` is empty.
  Options opts;
  // Replaces the environment lookup, so the keychain finds this test's directory and not the
  // Docker settings of whoever runs it. Other variables read as empty.
  opts.keychain = authn::DefaultKeychain({.getenv = [dir](const char* k) {
    return std::string(k) == "DOCKER_CONFIG" ? dir : std::string();
  }});
  auto img = std::make_shared<TestImage>(9, 1, 100);
  auto st = Write(ctx::Background(), Ref(reg->Host() + "/kc:v1"), *img, opts);
  ASSERT_TRUE(st) << st.error().Message();
  // Without the keychain: refused.
  auto anon = Get(ctx::Background(), Ref(reg->Host() + "/kc:v1"));
  ASSERT_FALSE(anon);
  EXPECT_TRUE(IsStatus(anon.error(), 401)) << anon.error().Message();
  EXPECT_TRUE(HasCode(anon.error(), "UNAUTHORIZED")) << anon.error().Message();
}

TEST(RemoteTest, HTMLInsteadOfAManifest) {
  FakeRegistry fake;
  ASSERT_TRUE(fake.Start());
  auto got = Get(ctx::Background(), Ref(fake.Host() + "/html:v1"));
  ASSERT_FALSE(got);
  // The message must name the cause a user can act on, a web page in place of a registry, and not
  // end as a JSON parse error.
  EXPECT_EQ(got.error().Message(),
            fmt::format("GET http://{}/v2/html/manifests/v1: unexpected media type \"text/html\" of a manifest (the "
                        "reply is an HTML page, not a registry's answer)",
                        fake.Host()));
}

TEST(RemoteTest, CorruptedBlobInTheRegistryIsRefused) {
  QO_REQUIRE_REGISTRY(reg, {});
  Options opts = OptionsFor(*reg);
  auto img = std::make_shared<TestImage>(7, 1, 5000);
  ASSERT_TRUE(Write(ctx::Background(), Ref(reg->Host() + "/corrupt:v1"), *img, opts));
  auto layers = img->Layers(ctx::Background());
  ASSERT_TRUE(layers);
  // Taken from the in-memory image; the registry stores the layer under the same digest, which
  // gives the file's path below.
  auto digest = (*layers)[0]->Digest(ctx::Background());
  ASSERT_TRUE(digest);
  // Flip the stored bytes behind the registry's back.
  std::string path = reg->StorageDir() + "/docker/registry/v2/blobs/sha256/" + digest->Hex().substr(0, 2) + "/" +
                     digest->Hex() + "/data";
  // The path follows the registry's storage layout, with the first two hex digits as a directory.
  // Checked first because opening with in and out does not create a file: a wrong path would leave
  // the blob unharmed and mislead the checks below.
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  {
    // Opened for both reading and writing so that the content is kept; out alone would truncate
    // the file. The length stays 5000 bytes, so a size check would not notice. The enclosing block
    // closes the file, which flushes the change before the registry reads it.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('\x5a');
    f.put('\xa5');
  }
  // Still succeeds: only the layer was altered, and Image fetches just the manifest.
  auto got = Image(ctx::Background(), Ref(reg->Host() + "/corrupt:v1"), opts);
  ASSERT_TRUE(got) << got.error().Message();
  auto got_layers = (*got)->Layers(ctx::Background());
  ASSERT_TRUE(got_layers);
  auto blob = (*got_layers)[0]->Compressed(ctx::Background());
  ASSERT_TRUE(blob) << blob.error().Message();
  Error err = New("none");
  ReadSource(**blob, &err);
  EXPECT_TRUE(Is(err, v1::kDigestMismatch)) << err.Message();

  // Copying it elsewhere without mounts fails and leaves no manifest.
  Options copy = opts;
  // A mount would have the registry link the blob on its side, and its bytes would not pass
  // through the client, where they are hashed.
  copy.mount = false;
  auto st = Write(ctx::Background(), Ref(reg->Host() + "/copy:v1"), **got, copy);
  ASSERT_FALSE(st);
  // The manifest is put after the blobs, so a failed blob must leave the tag absent.
  auto head = Head(ctx::Background(), Ref(reg->Host() + "/copy:v1"), opts);
  ASSERT_FALSE(head);
  EXPECT_TRUE(IsStatus(head.error(), 404)) << head.error().Message();
}

// A registry that serves a gzipped layer altered on the way, or stalls it:
// every way of reading the layer fails, naming the digest (or the host of a
// silent registry), also for a reader that stops as soon as it found its
// file and then reads the rest (v1::Drain) before keeping it.
TEST(RemoteTest, TamperedAndStalledLayersFailEveryReader) {
  QO_REQUIRE_REGISTRY(reg, {});
  // Stands in front of the registry and alters replies on the way. The image is written straight
  // to the registry, so what is stored stays sound and each fault lasts only as long as it is set.
  hostileregistry::Front front(reg->Port());
  ASSERT_TRUE(front.Start());
  // Random letters compress poorly: with 26 equally likely letters a character needs about 4.7
  // bits, so the layer stays above 100000 bytes. Half way through it is then far behind
  // package.yaml, and a reader finds that file before it meets the damage.
  std::string content(200000, '\0');
  std::mt19937 rng(11);
  for (char& c : content) c = static_cast<char>('a' + rng() % 26);
  auto made = oci::layer::FromEntries({{.path = "package.yaml", .content = "kind: Provider\n"},
                                        {.path = "data.txt", .content = content}});
  ASSERT_TRUE(made) << made.error().Message();
  v1::LayerPtr layer = *made;
  auto img = oci::mutate::AppendLayers(oci::empty::Image(), {layer});
  ASSERT_TRUE(Write(ctx::Background(), Ref(reg->Host() + "/acme/pkg:v1"), *img, OptionsFor(*reg)));
  auto digest = layer->Digest(ctx::Background());
  ASSERT_TRUE(digest);
  auto size = layer->Size(ctx::Background());
  ASSERT_TRUE(size);

  Options opts;
  // Short enough to keep the stalled case quick, long enough that a busy
  // machine's pause between two reads of a sound layer is not taken for a stall.
  opts.transport.client = http::Client({.idle_timeout = std::chrono::seconds(1)});
  // The ways a layer is read: its stored blob whole, its tar up to the
  // first file and then drained, and the image's flattened file system.
  using Reader = std::function<Status(const v1::Image&)>;
  const std::pair<std::string, Reader> readers[] = {
      {"blob", [](const v1::Image& i) -> Status {
         auto l = QO_TRY(i.Layers(ctx::Background()));
         auto src = QO_TRY(l[0]->Compressed(ctx::Background()));
         // The stream must be read to its end for the digest to be checked; opening it alone would
         // report nothing.
         return v1::Drain(*src);
       }},
      {"first file, then drained", [](const v1::Image& i) -> Status {
         auto l = QO_TRY(i.Layers(ctx::Background()));
         auto src = QO_TRY(l[0]->Uncompressed(ctx::Background()));
         tar::Reader r(*src);
         auto h = QO_TRY(r.Next());
         // Guards the point of this reader: package.yaml has to come first, so that a lot of
         // unread data is left when it has been found.
         if (!h || h->name != "package.yaml") return Fail("package.yaml is not first");
         QO_TRY(r.ReadAll());
         // Reads the rest of the layer, which is where the digest check fails. Without it the
         // reader would hold package.yaml from a damaged layer and see no error.
         return v1::Drain(*src);
       }},
      {"flattened", [](const v1::Image& i) -> Status {
         tar::StringSink out;
         return oci::mutate::Extract(ctx::Background(), i, out);
       }},
  };
  // Stops before the digest that was received, since that differs with the bit that is flipped.
  std::string mismatch = "blob digest mismatch: expected " + digest->String();
  struct Case {
    std::string name;
    hostileregistry::Tamper tamper;
    std::string want;  // a part of the error
  };
  // Offsets are in the compressed blob, and negative ones count from its end. Gzip keeps its time
  // in bytes 4 to 7, so 4 changes that alone. It ends with a four-byte CRC and a four-byte length,
  // so -6 falls in the CRC. The digest mismatch is wanted even where gzip's own checks could
  // notice the damage.
  const Case cases[] = {
      {"untouched", {}, ""},
      // The gzip header's time: the tar comes out intact, only the digest
      // tells.
      {"bit flipped in the gzip header", {hostileregistry::Fault::kFlipBit, 4}, mismatch},
      {"bit flipped in the compressed data", {hostileregistry::Fault::kFlipBit, *size / 2}, mismatch},
      {"bit flipped in the gzip checksum", {hostileregistry::Fault::kFlipBit, -6}, mismatch},
      {"stalled half way", {hostileregistry::Fault::kStall, *size / 2},
       "no data from " + front.Host() + " for 1s"},
  };
  for (const Case& c : cases) {
    // Removes the fault of the case before, so that one tamper at most is in force.
    front.Clear();
    front.Set(digest->String(), c.tamper);
    // Pulled again for each case, after the fault is set. The fault is tied to the layer's digest,
    // so the manifest still arrives intact.
    auto pulled = Image(ctx::Background(), Ref(front.Host() + "/acme/pkg:v1"), opts);
    ASSERT_TRUE(pulled) << pulled.error().Message();
    for (const auto& [reader, read] : readers) {
      SCOPED_TRACE(c.name + ", " + reader);
      Status st = read(**pulled);
      // An empty `want` marks the control case: all three readers must succeed on the untouched
      // layer, or the failures of the others would prove nothing.
      if (c.want.empty()) {
        EXPECT_TRUE(st) << st.error().Message();
        continue;
      }
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << st.error().Message();
    }
  }
}

TEST(RemoteTest, CancelledWrite) {
  QO_REQUIRE_REGISTRY(reg, {});
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  // Cancelled before the write starts, so the result does not depend on timing. The error must
  // carry kCanceled, so that callers can tell a stop they asked for from a registry failure.
  cancel();
  auto img = std::make_shared<TestImage>(8, 2, 1000);
  auto st = Write(c, Ref(reg->Host() + "/cancelled:v1"), *img, OptionsFor(*reg));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ctx::kCanceled)) << st.error().Message();
}

TEST(RemoteTest, BadReferencesAreRefused) {
  QO_REQUIRE_REGISTRY(reg, {});
  auto repo = name::Repository::New(reg->Host() + "/x");
  ASSERT_TRUE(repo);
  auto r = Repo::Open(ctx::Background(), *repo, "pull", OptionsFor(*reg));
  ASSERT_TRUE(r) << r.error().Message();
  // Put into a request path unchecked, the first would climb to another endpoint and the second
  // would add a query. The third has a digest's form without a valid hash, and the last is empty.
  for (std::string bad : {"../../_catalog", "v1?x=y", "sha256:zz", ""}) {
    SCOPED_TRACE(bad);
    auto got = r->Get(ctx::Background(), bad);
    ASSERT_FALSE(got);
  }
}

}  // namespace
}  // namespace qo::remote
