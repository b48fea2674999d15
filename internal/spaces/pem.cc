#include "internal/spaces/pem.h"

#include "lib/crypto/x509.h"
#include "lib/json/base64.h"

namespace qo::spaces {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// The line at the start of `s` without its line break and trailing blanks;
// `s` moves past the line break.
std::string_view TakeLine(std::string_view& s) {
  size_t nl = s.find('\n');
  std::string_view line = nl == std::string_view::npos ? s : s.substr(0, nl);
  s.remove_prefix(nl == std::string_view::npos ? s.size() : nl + 1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// One attempt at the block starting right after "-----BEGIN ".
std::optional<PEMBlock> DecodeAt(std::string_view s, std::string_view* rest) {
  std::string_view type_line = TakeLine(s);
  if (!type_line.ends_with(kDashes)) return std::nullopt;
  PEMBlock block;
  block.type = std::string(type_line.substr(0, type_line.size() - kDashes.size()));

  // Optional "Key: value" lines come first; the body starts at the first
  // line without a colon.
  std::string_view body = s;
  while (true) {
    if (body.empty()) return std::nullopt;
    std::string_view next = body;
    if (TakeLine(next).find(':') == std::string_view::npos) break;
    body = next;
  }

  std::string end_marker = "\n" + std::string(kEnd) + block.type + std::string(kDashes);
  size_t end_at;
  std::string_view encoded;
  if (body.starts_with(end_marker.substr(1))) {
    end_at = 0;
    encoded = {};
    body.remove_prefix(end_marker.size() - 1);
  } else {
    end_at = body.find(end_marker);
    if (end_at == std::string_view::npos) return std::nullopt;
    encoded = body.substr(0, end_at);
    body.remove_prefix(end_at + end_marker.size());
  }
  // Only blanks may follow the end marker on its line.
  std::string_view after = body;
  std::string_view tail = TakeLine(after);
  for (char c : tail) {
    if (c != ' ' && c != '\t' && c != '\r') return std::nullopt;
  }

  std::string compact;
  compact.reserve(encoded.size());
  for (char c : encoded) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact.push_back(c);
  }
  auto decoded = json::DecodeBase64(compact);
  if (decoded.bad_at) return std::nullopt;
  block.bytes.assign(decoded.bytes.begin(), decoded.bytes.end());
  *rest = after;
  return block;
}

}  // namespace

std::optional<PEMBlock> DecodePEM(std::string_view data, std::string_view* rest) {
  std::string_view s = data;
  while (true) {
    size_t at;
    if (s.starts_with(kBegin)) {
      at = 0;
    } else {
      size_t nl = s.find(std::string("\n") + std::string(kBegin));
      if (nl == std::string_view::npos) {
        if (rest != nullptr) *rest = data;
        return std::nullopt;
      }
      at = nl + 1;
    }
    std::string_view after_begin = s.substr(at + kBegin.size());
    std::string_view r;
    if (auto block = DecodeAt(after_begin, &r)) {
      if (rest != nullptr) *rest = r;
      return block;
    }
    // A likely looking but invalid block: look again after its BEGIN.
    s = after_begin;
  }
}

Status ParseCertificate(std::string_view der) { return crypto::ParseCertificateDER(der); }

}  // namespace qo::spaces
