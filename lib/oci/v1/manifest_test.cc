/*
 * Pins down how platform strings, image manifests and index manifests are parsed, written back and
 * refused. Most tests start from JSON or platform text, parse it and compare the result with exact
 * values, exact error messages or the very same text. The refusal tests walk tables of inputs and
 * also check the kind of the error, while the round-trip tests demand output identical byte for
 * byte. The tests share no state, so each can run alone.
 */
#include "lib/oci/v1/manifest.h"

#include <gtest/gtest.h>

#include <optional>

namespace qo::oci::v1 {
namespace {

// Platform text must survive Parse followed by String unchanged. "windows/amd64:10.0.17763.1"
// shows that the version after the colon goes to os_version and not into the architecture.
TEST(PlatformTest, ParseAndString) {
  struct Case {
    std::string text;
    Platform want;
  } cases[] = {
      {"linux", {.os = "linux"}},
      {"linux/amd64", {.architecture = "amd64", .os = "linux"}},
      {"linux/arm64/v8", {.architecture = "arm64", .os = "linux", .variant = "v8"}},
      {"windows/amd64:10.0.17763.1", {.architecture = "amd64", .os = "windows", .os_version = "10.0.17763.1"}},
  };
  // The comparison covers the whole Platform, so a field that the text does not mention has to
  // come out as empty as in the expected value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = Platform::Parse(c.text);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(*p, c.want);
    EXPECT_EQ(p->String(), c.text);
  }
  // Each string breaks the format in one way: no OS at all, an empty architecture after the slash,
  // an empty OS before it, four parts where three is the limit, and an empty architecture followed
  // by a variant.
  for (std::string bad : {"", "linux/", "/amd64", "a/b/c/d", "linux//v7"}) {
    SCOPED_TRACE(bad);
    auto p = Platform::Parse(bad);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(),
              fmt::format("failed to parse platform \"{}\": expected format os[/arch[/variant]][:osversion]", bad));
  }
}

// The receiver is the platform on offer and the argument is the requirement. Fields the
// requirement leaves empty are not compared, so the relation is not symmetric in general.
TEST(PlatformTest, Satisfies) {
  Platform arm64{.architecture = "arm64", .os = "linux"};
  Platform arm64v8{.architecture = "arm64", .os = "linux", .variant = "v8"};
  Platform armv6{.architecture = "arm", .os = "linux", .variant = "v6"};
  Platform amd64{.architecture = "amd64", .os = "linux", .features = {"sse4"}};
  EXPECT_TRUE(arm64v8.Satisfies(arm64));
  EXPECT_TRUE(arm64.Satisfies(arm64v8));  // v8 is arm64's default variant
  // The comparison with false inside EXPECT_FALSE is a double negative: the line passes when
  // Satisfies returns true, that is, when v6 meets a requirement that names no variant.
  EXPECT_FALSE(armv6.Satisfies({.architecture = "arm", .os = "linux"}) == false);
  // Once both sides name a variant they have to agree here: v6 does not meet v7.
  EXPECT_FALSE(armv6.Satisfies({.architecture = "arm", .os = "linux", .variant = "v7"}));
  EXPECT_FALSE(amd64.Satisfies(arm64));
  EXPECT_TRUE(amd64.Satisfies({.os = "linux"}));
  // A required feature has to be among those the receiver lists, so with only sse4 on offer this
  // one holds and the avx512 one below fails.
  EXPECT_TRUE(amd64.Satisfies({.architecture = "amd64", .os = "linux", .features = {"sse4"}}));
  EXPECT_FALSE(amd64.Satisfies({.architecture = "amd64", .os = "linux", .features = {"avx512"}}));
}

// A manifest is addressed by the hash of its bytes, so reading and writing it must not alter a
// single one. The text has annotations both on the layer and on the manifest to cover both places.
TEST(ManifestTest, RoundTripsGoForm) {
  std::string text =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":)"
      R"("application/vnd.oci.image.config.v1+json","size":2,"digest":"sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"},)"
      R"("layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","size":32,"digest":)"
      R"("sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","annotations":{"a":"b"}}],)"
      R"("annotations":{"org.opencontainers.image.title":"x"}})";
  auto m = ParseManifest(text);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->layers.size(), 1u);
  EXPECT_EQ(m->layers[0].annotations.at("a"), "b");
  // Comparing strings and not parsed values also fixes the key order (mediaType, size, digest) and
  // the absence of white space.
  EXPECT_EQ(MarshalManifest(*m), text);
  EXPECT_EQ(SniffMediaType(text), kOCIManifestSchema1);
}

// A default Manifest has no layers, and the writer must still emit the key with an empty array,
// not null and not a missing key.
TEST(ManifestTest, EmptyLayersAreAnArray) {
  Manifest m;
  m.media_type = kOCIManifestSchema1;
  // Size 2 is the length of the two bytes "{}" that are hashed, so the descriptor agrees with
  // itself.
  m.config = {.media_type = std::string(kOCIConfigJSON), .size = 2, .digest = SHA256("{}")};
  EXPECT_NE(MarshalManifest(m).find("\"layers\":[]"), std::string::npos);
}

// Each input gets one step further than plain garbage: not JSON, JSON but no object, wrong schema
// version, the media type of an index, a malformed digest, and no config. The exact text is
// compared, so rewording a message means changing this table.
TEST(ManifestTest, RefusesWhatIsNotAManifest) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"<html>", "invalid manifest: invalid character '<' looking for beginning of value"},
      {"[]", "invalid manifest: not a JSON object"},
      {R"({"schemaVersion":1,"config":{"digest":"sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}})",
       "invalid manifest: schema version 1, only 2 is supported"},
      {R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[]})",
       "invalid manifest: media type \"application/vnd.oci.image.index.v1+json\" is not an image manifest"},
      {R"({"schemaVersion":2,"config":{"digest":"sha256:1"}})",
       "invalid manifest: invalid sha256 digest \"sha256:1\": want 64 lower-case hex digits"},
      {R"({"schemaVersion":2,"layers":[]})", "invalid manifest: no config digest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = ParseManifest(c.text);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), c.error);
    // Whatever the message says, the error kind is the same, which lets a caller recognise a bad
    // manifest without matching text.
    EXPECT_TRUE(Is(m.error(), kBadManifest));
  }
}

// Covers an index in both directions, then the mirror image of the manifest check: a document that
// declares itself an image manifest is refused by the index parser.
TEST(IndexManifestTest, RoundTripAndChecks) {
  std::string text =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[{"mediaType":)"
      R"("application/vnd.oci.image.manifest.v1+json","size":10,"digest":)"
      R"("sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","platform":{"architecture":"arm64",)"
      R"("os":"linux","variant":"v8"}}]})";
  auto idx = ParseIndexManifest(text);
  ASSERT_TRUE(idx) << idx.error().Message();
  // The platform of an entry is optional, so its presence is asserted before the next line
  // dereferences it.
  ASSERT_TRUE(idx->manifests[0].platform);
  EXPECT_EQ(idx->manifests[0].platform->String(), "linux/arm64/v8");
  EXPECT_EQ(MarshalIndexManifest(*idx), text);
  auto bad = ParseIndexManifest(R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json"})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kBadManifest));
  // This text carries no mediaType, so the answer has to be derived from the other keys, here the
  // manifests array.
  EXPECT_EQ(SniffMediaType(R"({"schemaVersion":2,"manifests":[]})"), kOCIImageIndex);
}

// Descriptors that name no blob, as a fuzzer found them: each is refused
// where it stands, so that nothing downstream writes "digest":"" or looks a
// blob up by an empty digest.
TEST(ManifestTest, RefusesDescriptorsWithoutADigest) {
  // The fragments below are bare key and value pairs without a trailing comma, which the cases
  // splice together. This config is valid, so a case that uses it is refused for its subject or
  // layer and not for the config.
  const std::string config =
      R"("config":{"mediaType":"application/vnd.oci.image.config.v1+json","size":2,"digest":)"
      R"("sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"})";
  const std::string layer_type = R"("mediaType":"application/vnd.oci.image.layer.v1.tar+gzip")";
  const std::string entry_type = R"("mediaType":"application/vnd.oci.image.manifest.v1+json")";
  const std::string digest = R"("digest":"sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")";
  struct Case {
    std::string name;
    // Selects the parser: true feeds the text to ParseIndexManifest, false to ParseManifest.
    bool index;
    std::string text;
    // A digest that is absent or null gives "has no digest", whereas an empty string reaches the
    // hash parser and gives its message instead. The prefix also differs between manifests and
    // indexes.
    std::string error;
  } cases[] = {
      {"subject with media type and size only", false,
       R"({"schemaVersion":2,)" + config + R"(,"layers":[],"subject":{)" + entry_type + R"(,"size":7}})",
       "invalid manifest: the subject has no digest"},
      {"subject with a null digest", false,
       R"({"schemaVersion":2,)" + config + R"(,"layers":[],"subject":{)" + entry_type + R"(,"size":7,"digest":null}})",
       "invalid manifest: the subject has no digest"},
      {"subject with a negative size", false,
       R"({"schemaVersion":2,)" + config + R"(,"layers":[],"subject":{)" + entry_type + R"(,"size":-1,)" + digest +
           "}}",
       "invalid manifest: the subject has a negative size"},
      {"layer without digest", false,
       R"({"schemaVersion":2,)" + config + R"(,"layers":[{)" + layer_type + R"(,"size":32}]})",
       "invalid manifest: a layer has no digest"},
      {"layer with a null digest", false,
       R"({"schemaVersion":2,)" + config + R"(,"layers":[{)" + layer_type + R"(,"size":32,"digest":null}]})",
       "invalid manifest: a layer has no digest"},
      {"layer with an empty digest", false,
       R"({"schemaVersion":2,)" + config + R"(,"layers":[{)" + layer_type + R"(,"size":32,"digest":""}]})",
       "invalid manifest: cannot parse hash: \"\""},
      {"config with a negative size", false,
       R"({"schemaVersion":2,"config":{"mediaType":"application/vnd.oci.image.config.v1+json","size":-2,)" + digest +
           R"(},"layers":[]})",
       "invalid manifest: the config has a negative size"},
      {"index entry without digest", true, R"({"schemaVersion":2,"manifests":[{)" + entry_type + R"(,"size":10}]})",
       "invalid index: an entry has no digest"},
      {"index entry with a negative size", true,
       R"({"schemaVersion":2,"manifests":[{)" + entry_type + R"(,"size":-10,)" + digest + "}]}",
       "invalid index: an entry has a negative size"},
      {"index subject without digest", true,
       R"({"schemaVersion":2,"manifests":[],"subject":{)" + entry_type + R"(,"size":7}})",
       "invalid index: the subject has no digest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two parsers return different result types, so the error is copied out to let both
    // branches share the checks below. It stays empty if the text was accepted.
    std::optional<Error> err;
    if (c.index) {
      auto m = ParseIndexManifest(c.text);
      if (!m) err = m.error();
    } else {
      auto m = ParseManifest(c.text);
      if (!m) err = m.error();
    }
    // Must be an ASSERT, because the next lines dereference the optional.
    ASSERT_TRUE(err) << "accepted: " << c.text;
    EXPECT_EQ(err->Message(), c.error);
    EXPECT_TRUE(Is(*err, kBadManifest));
  }
}

// A subject that names its manifest reads back and writes out unchanged.
TEST(ManifestTest, SubjectRoundTrips) {
  // The layers are empty, so the subject is the only descriptor here besides the config.
  std::string text =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":)"
      R"("application/vnd.oci.image.config.v1+json","size":2,"digest":"sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"},)"
      R"("layers":[],"subject":{"mediaType":"application/vnd.oci.image.manifest.v1+json","size":7,"digest":)"
      R"("sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}})";
  auto m = ParseManifest(text);
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_TRUE(m->subject);
  EXPECT_EQ(MarshalManifest(*m), text);
  // Comparing the parsed values as well checks equality of Manifest itself, including the optional
  // subject, on top of the equal text.
  auto again = ParseManifest(MarshalManifest(*m));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *m);
}

}  // namespace
}  // namespace qo::oci::v1
