/*
 * Converts bytes to padded base64 and back. Both directions share one alphabet: the encoder
 * indexes it directly, and the decoder uses a reverse table built from it at compile time.
 * Decoding stops at the first bad spot and records its offset, leaving the bytes decoded so far in
 * the result.
 */
#include "lib/json/base64.h"

#include <array>

namespace qo::json {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a character to its 6-bit value, with -1 for bytes outside the alphabet; '=' is among those,
// so the decoder handles it before the lookup.
struct DecodeTable {
  std::array<int8_t, 256> v{};
  constexpr DecodeTable() {
    for (auto& x : v) x = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
};
constexpr DecodeTable kDecode;

}  // namespace

void AppendBase64(std::string& out, const uint8_t* b, size_t size) {
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    unsigned n = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    char q[4] = {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
    out.append(q, 4);
  }
  // One or two bytes are left, padded with zero bits. The single byte 0x4D gives the indexes 19
  // and 16, hence "TQ==".
  if (size_t rest = size - i; rest > 0) {
    unsigned n = b[i] << 16;
    if (rest == 2) n |= b[i + 1] << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
}

Base64Result DecodeBase64(std::string_view in) {
  Base64Result r;
  r.bytes.reserve(in.size() / 4 * 3);
  size_t i = 0;
  const size_t n = in.size();
  auto skip_breaks = [&] {
    while (i < n && (in[i] == '\r' || in[i] == '\n')) ++i;
  };
  for (;;) {
    skip_breaks();
    if (i >= n) return r;
    size_t quantum_start = i;
    unsigned acc = 0;
    int got = 0;
    int pad = 0;
    while (got + pad < 4) {
      skip_breaks();
      if (i >= n) {
        // Input ends inside a quantum: padding is required.
        r.bad_at = quantum_start;
        return r;
      }
      unsigned char c = static_cast<unsigned char>(in[i]);
      if (c == '=') {
        // A byte needs two characters, so '=' cannot come earlier.
        if (got < 2) {
          r.bad_at = i;
          return r;
        }
        ++pad;
        ++i;
        continue;
      }
      if (pad > 0 || kDecode.v[c] < 0) {
        r.bad_at = i;
        return r;
      }
      acc = (acc << 6) | static_cast<unsigned>(kDecode.v[c]);
      ++got;
      ++i;
    }
    // Lines a short group up as if it were full: "TQ==" gathers 0x4D0, shifted by 12 to 0x4D0000,
    // whose top byte is 0x4D.
    acc <<= 6 * pad;
    r.bytes.push_back(static_cast<uint8_t>(acc >> 16));
    if (got >= 3) r.bytes.push_back(static_cast<uint8_t>(acc >> 8));
    if (got == 4) r.bytes.push_back(static_cast<uint8_t>(acc));
    if (pad > 0) {
      // Nothing but line breaks may follow padding.
      skip_breaks();
      if (i < n) {
        r.bad_at = i;
        return r;
      }
      return r;
    }
  }
}

}  // namespace qo::json
