/*
 * Parses, formats and computes sha256 digests, and checks streams against them. Hasher carries the
 * running state and byte count; HashingSink and HashingSource feed it as data passes through,
 * while VerifyingSource also compares the totals with what was announced. Failures carry an error
 * kind, so callers can tell a malformed digest from content that does not match.
 */
#include "lib/oci/v1/hash.h"

// SHA256_Init and friends are marked deprecated in OpenSSL 3 in favour of
// EVP, whose first use loads the configuration and the default provider.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <algorithm>

namespace qo::oci::v1 {

namespace {

// True for an empty string as well; the caller checks the length.
bool IsLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string ToHex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    // High four bits first, so byte 0xe3 becomes "e3".
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

}  // namespace

Result<Hash> Hash::Parse(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    return Fail(Errorf("cannot parse hash: {:?}", text).WithKind(kBadDigest));
  }
  std::string_view algo = text.substr(0, colon);
  std::string_view hex = text.substr(colon + 1);
  if (algo != kSHA256) {
    return Fail(Errorf("unsupported hash algorithm {:?} in {:?}", algo, text).WithKind(kBadDigest));
  }
  // 32 bytes make 64 digits. Upper case is refused rather than converted, so one digest has one
  // spelling and comparing Hash values as text is exact.
  if (hex.size() != 64 || !IsLowerHex(hex)) {
    return Fail(Errorf("invalid sha256 digest {:?}: want 64 lower-case hex digits", text).WithKind(kBadDigest));
  }
  Hash h;
  h.algorithm_ = std::string(algo);
  h.hex_ = std::string(hex);
  return h;
}

// The length is not checked: the hex has two digits for each byte given, so the caller must pass
// exactly 32.
Hash Hash::FromBytes(std::string_view raw32) {
  Hash h;
  h.algorithm_ = std::string(kSHA256);
  h.hex_ = ToHex(reinterpret_cast<const unsigned char*>(raw32.data()), raw32.size());
  return h;
}

std::string Hash::String() const {
  if (empty()) return "";
  return algorithm_ + ":" + hex_;
}

// SHA-256 of the libcrypto linked into the program: its assembly picks the
// CPU's SHA extensions where there are any. The low-level interface reads no
// configuration file and loads no provider.
struct Hasher::State {
  SHA256_CTX c;
  State() { SHA256_Init(&c); }
};

Hasher::Hasher() : st_(std::make_unique<State>()) {}
// Defined here because unique_ptr needs the complete State to destroy it, and the header only
// declares it. A moved-from Hasher has no State and must be assigned to before further use.
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::Update(std::string_view data) {
  if (data.empty()) return;
  SHA256_Update(&st_->c, data.data(), data.size());
  count_ += static_cast<int64_t>(data.size());
}

Hash Hasher::Sum() {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256_Final(out, &st_->c);
  // Finishing uses up the context, so it is set up again along with the count. A second Sum right
  // away gives the digest of no bytes.
  SHA256_Init(&st_->c);
  count_ = 0;
  return Hash::FromBytes(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

Hash SHA256(std::string_view data) {
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, data.data(), data.size());
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256_Final(out, &c);
  return Hash::FromBytes(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

Status HashingSink::Write(std::string_view data) {
  // Forwarded before hashing, so a chunk that next_ refuses is in neither the digest nor the
  // count.
  if (next_ != nullptr) QO_TRY(next_->Write(data));
  hasher_.Update(data);
  return Ok();
}

Result<size_t> HashingSource::Read(std::span<char> buf) {
  size_t n = QO_TRY(inner_.Read(buf));
  hasher_.Update(std::string_view(buf.data(), n));
  return n;
}

VerifyingSource::VerifyingSource(SourcePtr inner, Hash want, int64_t size)
    : inner_(std::move(inner)), want_(std::move(want)), size_(size) {}

Result<size_t> VerifyingSource::Read(std::span<char> buf) {
  // Once the end has been seen the hasher has nothing more to compare, so inner_ is not read
  // again.
  if (done_) return size_t{0};
  size_t n = QO_TRY(inner_->Read(buf));
  hasher_.Update(std::string_view(buf.data(), n));
  // Tested on each read, not just at the end, so an oversized stream stops early. With size 10 and
  // chunks of 8 and 4, the second read fails at 12 bytes and its chunk is not returned as data.
  if (size_ >= 0 && hasher_.Count() > size_) {
    return Fail(Errorf("blob {} is larger than its announced size {}", want_, size_).WithKind(kDigestMismatch));
  }
  // A count of 0 means the end of the stream, the first point at which the digest is complete.
  if (n == 0) {
    done_ = true;
    // Length comes before the digest so that a truncated blob is reported by its byte counts. It
    // must also precede Sum, which resets Count to 0.
    if (size_ >= 0 && hasher_.Count() != size_) {
      return Fail(Errorf("blob {} ended after {} bytes, {} announced", want_, hasher_.Count(), size_)
                      .WithKind(kDigestMismatch));
    }
    Hash got = hasher_.Sum();
    if (got != want_) return Fail(DigestMismatch("blob", want_, got));
  }
  return n;
}

Error DigestMismatch(std::string_view what, const Hash& want, const Hash& got) {
  return Errorf("{} digest mismatch: expected {}, got {}", what, want, got).WithKind(kDigestMismatch);
}

}  // namespace qo::oci::v1

// Null clears any digest out held before. When parsing fails, out keeps its old value.
qo::Status qo::json::Adapter<qo::oci::v1::Hash>::Decode(const Value& in, qo::oci::v1::Hash& out) {
  if (in.is_null()) {
    out = {};
    return Ok();
  }
  if (!in.is_string()) return Fail(Errorf("json: cannot decode {} as v1.Hash", detail::KindName(in)));
  out = QO_TRY(qo::oci::v1::Hash::Parse(in.get_ref<const std::string&>()));
  return Ok();
}
