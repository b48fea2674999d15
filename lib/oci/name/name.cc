/*
 * Parses image references into a registry, a repository and a tag or digest, filling in defaults
 * where a part is left out. ParseReference picks Digest or Tag; both cut off their own suffix and
 * pass the rest to Repository::New, which splits off the registry and passes that to
 * Registry::New. Options travel down the whole chain, so strict mode and the default registry
 * apply at the level that needs them. Errors made here carry the kind kBadName.
 */
#include "lib/oci/name/name.h"

#include <arpa/inet.h>

#include <fmt/format.h>

namespace qo::name {

namespace {

// Has no upper-case letters, ':' or '@'. Tag and digest suffixes must therefore be cut off before
// a name reaches Repository::New.
constexpr std::string_view kRepositoryChars = "abcdefghijklmnopqrstuvwxyz0123456789_-./";
constexpr std::string_view kTagChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-";

Error BadName(std::string message) { return qo::New(std::move(message)).WithKind(kBadName); }

bool OnlyChars(std::string_view s, std::string_view allowed) {
  return s.find_first_not_of(allowed) == std::string_view::npos;
}

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

// host[:port] or [ipv6][:port].
bool ValidAuthority(std::string_view s) {
  if (s.empty()) return false;
  std::string_view host = s, port;
  // Brackets are handled first because an IPv6 address contains colons itself, which the search
  // for a port below would misread.
  if (s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos) return false;
    // inet_pton needs a terminated string, which a view into the name does not give.
    std::string addr(s.substr(1, close - 1));
    in6_addr a6;
    if (inet_pton(AF_INET6, addr.c_str(), &a6) != 1) return false;
    std::string_view rest = s.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port = rest.substr(1);
    host = {};
  } else {
    // Splits at the last colon. In "a:b:1" the host becomes "a:b" and fails below, since ':' is
    // not a host character.
    if (auto colon = s.rfind(':'); colon != std::string_view::npos) {
      host = s.substr(0, colon);
      port = s.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty()) return false;
    for (char c : host) {
      if (!IsHostChar(c)) return false;
    }
  }
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidDigest(std::string_view d) {
  auto colon = d.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view algo = d.substr(0, colon), hex = d.substr(colon + 1);
  // A hash byte takes two hex digits, so SHA-256 needs 64 and SHA-512 needs 128. Zero marks an
  // unknown algorithm. Upper-case hex is refused.
  size_t want = algo == "sha256" ? 64 : algo == "sha512" ? 128 : 0;
  if (want == 0 || hex.size() != want) return false;
  return OnlyChars(hex, "0123456789abcdef");
}

// Looks at literal addresses only; a host name gives false and is not resolved.
bool PrivateOrLoopback(const std::string& host) {
  in_addr a4;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    uint32_t ip = ntohl(a4.s_addr);
    return (ip >> 24) == 127 || (ip >> 24) == 10 || (ip >> 20) == ((172u << 4) | 1) || (ip >> 16) == ((192u << 8) | 168);
  }
  std::string h = host;
  // Scheme leaves the brackets on an IPv6 host, and inet_pton does not accept them.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in6_addr a6;
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

}  // namespace

Result<Registry> Registry::New(std::string_view name, const Options& opts) {
  if (opts.strict && name.empty()) {
    return std::unexpected(BadName("strict validation requires the registry to be explicitly defined"));
  }
  std::string reg(name);
  if (reg.empty()) reg = opts.default_registry.empty() ? std::string(kDefaultRegistry) : opts.default_registry;
  // Comes after the default is filled in, so a configured default of "docker.io" is mapped too.
  // RepositoryStr compares with kDefaultRegistry and would miss the other spelling.
  if (reg == "docker.io") reg = kDefaultRegistry;
  if (!ValidAuthority(reg)) {
    return std::unexpected(BadName(fmt::format("registries must be valid RFC 3986 URI authorities: {}", reg)));
  }
  Registry r;
  r.registry_ = std::move(reg);
  r.insecure_ = opts.insecure;
  return r;
}

// The insecure option decides first. Otherwise the port is cut off, so "localhost:5000" is judged
// as "localhost" and "[::1]:5000" as "[::1]", and local or private hosts get plain http.
std::string Registry::Scheme() const {
  if (insecure_) return "http";
  std::string host = registry_;
  if (host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  if (host == "localhost" || host.ends_with(".local") || PrivateOrLoopback(host)) return "http";
  return "https";
}

Result<Repository> Repository::New(std::string_view name, const Options& opts) {
  if (name.empty()) return std::unexpected(BadName("a repository name must be specified"));
  std::string_view reg, path = name;
  if (auto slash = name.find('/'); slash != std::string_view::npos) {
    std::string_view first = name.substr(0, slash);
    // The first part counts as a registry only if it has a dot or colon or is "localhost".
    // "localhost:5000/app" gives registry "localhost:5000" and path "app"; "team/app" is a path as
    // a whole, and its registry is left to Registry::New.
    if (first.find_first_of(".:") != std::string_view::npos || first == "localhost") {
      reg = first;
      path = name.substr(slash + 1);
    }
  }
  // The limit applies to the path without the registry.
  if (path.empty() || path.size() > 255) {
    return std::unexpected(
        BadName(fmt::format("repository must be between 1 and 255 characters in length: {}", path)));
  }
  if (!OnlyChars(path, kRepositoryChars)) {
    return std::unexpected(
        BadName(fmt::format("repository can only contain the characters `{}`: {}", kRepositoryChars, path)));
  }
  if (path.front() == '/' || path.back() == '/' || path.find("//") != std::string_view::npos) {
    return std::unexpected(BadName(fmt::format("repository path components must not be empty: {}", path)));
  }
  auto registry = Registry::New(reg, opts);
  if (!registry) return std::unexpected(registry.error());
  Repository r;
  r.registry_ = std::move(*registry);
  r.repository_ = std::string(path);
  return r;
}

// The "library/" prefix is added on reading and not stored: "app" on the default registry becomes
// "library/app", while "team/app" stays as it is.
std::string Repository::RepositoryStr() const {
  if (registry_.RegistryStr() == kDefaultRegistry && repository_.find('/') == std::string::npos) {
    return "library/" + repository_;
  }
  return repository_;
}

std::string Repository::Name() const { return registry_.RegistryStr() + "/" + RepositoryStr(); }

Result<Tag> Tag::New(std::string_view name, const Options& opts) {
  std::string_view base = name, tag;
  auto colon = name.rfind(':');
  // A colon with a slash after it belongs to a port: "localhost:5000/app" has no tag. Without any
  // slash it starts a tag, so "localhost:5000" is repository "localhost" with tag "5000".
  if (colon != std::string_view::npos && name.find('/', colon) == std::string_view::npos) {
    base = name.substr(0, colon);
    tag = name.substr(colon + 1);
    if (tag.empty()) return std::unexpected(BadName(fmt::format("a tag must follow ':': {}", name)));
  }
  if (tag.empty()) {
    if (opts.strict) return std::unexpected(BadName("strict validation requires the tag to be explicitly defined"));
    tag = kDefaultTag;
  }
  if (tag.size() > 128 || !OnlyChars(tag, kTagChars) || tag.front() == '.' || tag.front() == '-') {
    return std::unexpected(BadName(fmt::format(
        "tag must be 1 to 128 of the characters `{}`, not starting with '.' or '-': {}", kTagChars, tag)));
  }
  auto repo = Repository::New(base, opts);
  if (!repo) return std::unexpected(repo.error());
  Tag t;
  t.repository_ = std::move(*repo);
  t.tag_ = std::string(tag);
  // Keeps the text as given for String(), while Name() spells out registry, repository and tag.
  t.original_ = std::string(name);
  return t;
}

std::string Tag::Name() const { return repository_.Name() + ":" + tag_; }
std::string Tag::String() const { return original_; }

Result<Digest> Digest::New(std::string_view name, const Options& opts) {
  auto at = name.find('@');
  if (at == std::string_view::npos || name.find('@', at + 1) != std::string_view::npos) {
    return std::unexpected(BadName(fmt::format(
        "a digest must contain exactly one '@' separator (e.g. registry/repository@digest) saw: {}", name)));
  }
  std::string_view base = name.substr(0, at), digest = name.substr(at + 1);
  if (!ValidDigest(digest)) {
    return std::unexpected(BadName(fmt::format("invalid digest, want ALGORITHM:HEX (sha256 or sha512): {}", digest)));
  }
  // "repo:tag@digest" names the digest; the tag is only a hint.
  if (auto colon = base.rfind(':'); colon != std::string_view::npos && base.find('/', colon) == std::string_view::npos) {
    // The tag is parsed so that a bad one is still an error, then dropped. Cutting it from base is
    // needed because the repository check refuses ':'.
    auto tag = Tag::New(base, opts);
    if (!tag) return std::unexpected(tag.error());
    base = base.substr(0, colon);
  }
  auto repo = Repository::New(base, opts);
  if (!repo) return std::unexpected(repo.error());
  Digest d;
  d.repository_ = std::move(*repo);
  d.digest_ = std::string(digest);
  d.original_ = std::string(name);
  return d;
}

std::string Digest::Name() const { return repository_.Name() + "@" + digest_; }
std::string Digest::String() const { return original_; }

// A Reference holds either a Tag or a Digest. These accessors ask IsTag first and forward to the
// one that is there.
const Repository& Reference::Context() const {
  return IsTag() ? AsTag().Context() : AsDigest().Context();
}
const std::string& Reference::Identifier() const {
  return IsTag() ? AsTag().Identifier() : AsDigest().Identifier();
}
std::string Reference::Name() const { return IsTag() ? AsTag().Name() : AsDigest().Name(); }
std::string Reference::String() const { return IsTag() ? AsTag().String() : AsDigest().String(); }

Result<Reference> ParseReference(std::string_view name, const Options& opts) {
  // '@' is allowed in neither registry, repository nor tag, so it settles the kind. A bad digest
  // is reported as such and not tried again as a tag.
  if (name.find('@') != std::string_view::npos) {
    auto d = Digest::New(name, opts);
    if (!d) return std::unexpected(d.error());
    return Reference(std::move(*d));
  }
  auto t = Tag::New(name, opts);
  if (!t) return std::unexpected(t.error());
  return Reference(std::move(*t));
}

}  // namespace qo::name
