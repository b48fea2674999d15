// Content digests: the "sha256:<hex>" names of blobs, computed while bytes
// stream past and checked when blobs are read back.
//
//   v1::Hash h = QO_TRY(v1::Hash::Parse("sha256:e3b0c4..."));
//   v1::Hasher hasher;
//   hasher.Update(chunk);              // as many times as needed
//   if (hasher.Sum() != h) ...         // or wrap a Source in VerifyingSource
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lib/errors/errors.h"
#include "lib/json/record.h"
#include "lib/oci/v1/io.h"

namespace qo::oci::v1 {

// Bytes that do not hash to the digest (or length) they were announced with.
inline constexpr ErrorKind kDigestMismatch{"oci.digestMismatch"};
// A text that is not a digest.
inline constexpr ErrorKind kBadDigest{"oci.badDigest"};

inline constexpr std::string_view kSHA256 = "sha256";

// A digest: algorithm and lower-case hex. Only sha256 is produced and
// accepted. A default-constructed Hash is empty (no algorithm, no hex) and
// prints as "".
class Hash {
 public:
  Hash() = default;

  // Reads "sha256:<64 lower-case hex digits>". Anything else is an error of
  // kind kBadDigest naming the text.
  static Result<Hash> Parse(std::string_view text);
  // A Hash from 32 raw digest bytes.
  static Hash FromBytes(std::string_view raw32);

  const std::string& Algorithm() const { return algorithm_; }
  const std::string& Hex() const { return hex_; }
  bool empty() const { return hex_.empty(); }
  // "sha256:<hex>", "" for an empty Hash.
  std::string String() const;

  auto operator<=>(const Hash&) const = default;
  bool operator==(const Hash&) const = default;

 private:
  std::string algorithm_;
  std::string hex_;
};

// For test failure messages and logs.
inline std::ostream& operator<<(std::ostream& os, const Hash& h) { return os << h.String(); }

// The sha256 Hash of `data`.
Hash SHA256(std::string_view data);

// Incremental sha256. Not thread-safe.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  void Update(std::string_view data);
  // The digest of everything given so far; the hasher then starts over.
  Hash Sum();
  // Bytes given since the last Sum.
  int64_t Count() const { return count_; }

 private:
  struct State;
  std::unique_ptr<State> st_;
  int64_t count_ = 0;
};

// A Sink that hashes and counts what passes to `next` (which may be null:
// then the bytes are only hashed).
class HashingSink : public Sink {
 public:
  explicit HashingSink(Sink* next = nullptr) : next_(next) {}
  Status Write(std::string_view data) override;
  // The digest and size of everything written so far (call once, at the end).
  Hash Sum() { return hasher_.Sum(); }
  int64_t Count() const { return hasher_.Count(); }

 private:
  Sink* next_;
  Hasher hasher_;
};

// A Source that hashes what it reads from `inner`.
class HashingSource : public Source {
 public:
  explicit HashingSource(Source& inner) : inner_(inner) {}
  Result<size_t> Read(std::span<char> buf) override;
  // The digest of everything read so far (call once, at the end).
  Hash Sum() { return hasher_.Sum(); }
  int64_t Count() const { return hasher_.Count(); }

 private:
  Source& inner_;
  Hasher hasher_;
};

// Reads `inner` and refuses it unless its bytes hash to `want`: at the end of
// the stream a different digest is an error of kind kDigestMismatch, and when
// `size` >= 0 so is any byte past `size` or an end before it. Callers must
// not trust (keep, rename into place, cache) what they read until the
// stream has reached its end without error.
class VerifyingSource : public Source {
 public:
  VerifyingSource(SourcePtr inner, Hash want, int64_t size = -1);
  Result<size_t> Read(std::span<char> buf) override;

 private:
  SourcePtr inner_;
  Hash want_;
  int64_t size_;
  Hasher hasher_;
  bool done_ = false;
};

// "<what> digest mismatch: expected <want>, got <got>" with kind kDigestMismatch.
Error DigestMismatch(std::string_view what, const Hash& want, const Hash& got);

}  // namespace qo::oci::v1

// A Hash in JSON is its string form; an invalid one is a decoding error.
template <>
struct qo::json::Adapter<qo::oci::v1::Hash> {
  static void Encode(const qo::oci::v1::Hash& v, OrderedValue& out) { out = v.String(); }
  static Status Decode(const Value& in, qo::oci::v1::Hash& out);
  static bool IsEmpty(const qo::oci::v1::Hash& v) { return v.empty(); }
  static std::string TypeName() { return "v1.Hash"; }
};

template <>
struct fmt::formatter<qo::oci::v1::Hash> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const qo::oci::v1::Hash& h, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(h.String(), ctx);
  }
};
