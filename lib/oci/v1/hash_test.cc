/*
 * Checks digests from three sides: their text form (parsing, refusal, JSON), the hashing itself
 * (one-shot against incremental, and both against the sha256sum program), and the stream wrapper
 * that compares a blob with its announced digest and size while it is read. The digest of zero
 * bytes, kEmpty, is the known answer several tests share. The comparison with sha256sum runs that
 * program once per case, so it must be installed where the tests run.
 */
#include "lib/oci/v1/hash.h"

#include <gtest/gtest.h>

#include "lib/ctx/ctx.h"
#include "lib/proc/proc.h"

namespace qo::oci::v1 {
namespace {

constexpr std::string_view kEmpty = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(HashTest, ParseAndFormat) {
  auto h = Hash::Parse(kEmpty);
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(h->Algorithm(), "sha256");
  EXPECT_EQ(h->String(), kEmpty);
  EXPECT_EQ(*h, SHA256(""));
  EXPECT_EQ(Hash().String(), "");
}

TEST(HashTest, RefusesWhatIsNotADigest) {
  // The cases go from no colon at all, through an unsupported algorithm, to a sha256 value that is
  // too short and one of the right length in upper case.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "cannot parse hash: \"\""},
      {"e3b0c442", "cannot parse hash: \"e3b0c442\""},
      {"md5:abc", "unsupported hash algorithm \"md5\" in \"md5:abc\""},
      {"sha256:abc", "invalid sha256 digest \"sha256:abc\": want 64 lower-case hex digits"},
      {"sha256:E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",
       "invalid sha256 digest \"sha256:E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855\": want 64 "
       "lower-case hex digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto h = Hash::Parse(c.text);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Message(), c.error);
    EXPECT_TRUE(Is(h.error(), kBadDigest));
  }
}

TEST(HashTest, HasherMatchesOneShotAcrossChunks) {
  std::string data(200000, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  Hasher h;
  // 777 is 12 * 64 + 9, so the chunk edges drift across the 64-byte blocks of SHA-256. The last
  // chunk has only 311 bytes, because substr stops at the end of the data.
  for (size_t i = 0; i < data.size(); i += 777) h.Update(std::string_view(data).substr(i, 777));
  EXPECT_EQ(h.Count(), 200000);
  EXPECT_EQ(h.Sum(), SHA256(data));
  // Sum starts over.
  EXPECT_EQ(h.Sum().String(), kEmpty);
}

// The digests agree with sha256sum's around the block and padding
// boundaries and on a layer-sized input, whole and fed in uneven pieces.
// CTest runs this binary again with libcrypto's SHA extensions and vector
// units masked off (OPENSSL_ia32cap), so every code path it may pick is
// checked on this machine.
TEST(HashTest, AgreesWithSha256sum) {
  // A generator with a fixed seed, so each run hashes the same bytes. The seed must not be zero,
  // since shifts and xors would then yield zeros for ever.
  auto bytes = [](size_t n) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (char& c : s) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return s;
  };
  // SHA-256 padding adds at least one marker byte and an 8-byte length: 55 + 1 + 8 fills one
  // 64-byte block exactly, while 56 bytes already need a second one.
  struct Case {
    std::string name;
    std::string data;
  } cases[] = {
      {"empty", ""},          {"abc", "abc"},          {"55 bytes", bytes(55)}, {"56 bytes", bytes(56)},
      {"63 bytes", bytes(63)}, {"64 bytes", bytes(64)}, {"65 bytes", bytes(65)}, {"1000 bytes", bytes(1000)},
      {"5 MB", bytes(5 << 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = proc::Output(ctx::Background(), {.args = {"sha256sum"}, .stdin_source = proc::Source::Bytes(c.data)});
    ASSERT_TRUE(out) << out.error().Message();
    // The program prints the 64 hex digits first and the input's name after them.
    std::string want = "sha256:" + out->substr(0, 64);
    EXPECT_EQ(SHA256(c.data).String(), want);
    Hasher h;
    // The pieces grow as 1, 4, 13, 40, 121, starting at offsets 0, 1, 5, 18, 58. For the empty
    // case the loop does not run, and Sum must still give the digest of nothing.
    for (size_t i = 0, step = 1; i < c.data.size(); i += step, step = step * 3 + 1) {
      h.Update(std::string_view(c.data).substr(i, step));
    }
    EXPECT_EQ(h.Count(), static_cast<int64_t>(c.data.size()));
    EXPECT_EQ(h.Sum().String(), want);
  }
}

TEST(HashTest, VerifyingSourceRefusesWrongBytes) {
  std::string data = "hello world";
  auto read = [&](std::string body, Hash want, int64_t size) {
    VerifyingSource src(std::make_unique<OwnedStringSource>(body), want, size);
    return ReadAll(src);
  };
  auto ok = read(data, SHA256(data), 11);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, data);

  auto wrong = read("hello worle", SHA256(data), 11);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Is(wrong.error(), kDigestMismatch));
  EXPECT_EQ(wrong.error().Message(),
            fmt::format("blob digest mismatch: expected {}, got {}", SHA256(data), SHA256("hello worle")));

  auto longer = read(data + "!", SHA256(data), 11);
  ASSERT_FALSE(longer);
  EXPECT_TRUE(Is(longer.error(), kDigestMismatch));

  // Too few bytes are reported by count, not as a pair of digests.
  auto shorter = read("hello", SHA256(data), 11);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().Message(), fmt::format("blob {} ended after 5 bytes, 11 announced", SHA256(data)));
}

struct R {
  Hash h;
  static constexpr auto kFields = json::Fields(json::Field(&R::h, "h"));
};

TEST(HashTest, JSONForm) {
  auto r = json::Unmarshal<R>(fmt::format("{{\"h\":\"{}\"}}", kEmpty));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->h, SHA256(""));
  // A malformed digest must fail the whole decode, not leave the field empty.
  auto bad = json::Unmarshal<R>("{\"h\":\"sha256:xyz\"}");
  ASSERT_FALSE(bad);
  auto text = json::Marshal(*r);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, fmt::format("{{\"h\":\"{}\"}}", kEmpty));
}

}  // namespace
}  // namespace qo::oci::v1
