// Names of OCI registries, repositories, tags and digests, read the way
// container tools read them.
//
//   auto repo = QO_TRY(name::Repository::New("xpkg.example.io/acme/getting-started"));
//   repo.Registry().RegistryStr();  // "xpkg.example.io"
//   repo.RepositoryStr();           // "acme/getting-started"
//   auto ref = QO_TRY(name::ParseReference("alpine"));
//   ref.Name();                     // "index.docker.io/library/alpine:latest"
//
// The first path component names a registry when it contains "." or ":" or
// is "localhost"; otherwise the default registry is assumed (refused under
// strict validation). Repository paths hold lowercase letters, digits and
// "_", "-", ".", "/"; a bare name on Docker Hub is an official image under
// "library/". A tag is the text after the last ":" that follows the last
// "/"; a digest follows "@".
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "lib/errors/errors.h"

namespace qo::name {

// Every parse failure carries this kind.
inline constexpr ErrorKind kBadName{"bad name"};

inline constexpr std::string_view kDefaultRegistry = "index.docker.io";
inline constexpr std::string_view kDefaultTag = "latest";

struct Options {
  // The registry (and for tags, the tag) must be written out.
  bool strict = false;
  // Plain HTTP towards the registry.
  bool insecure = false;
  // Assumed when a name has no registry part; empty means Docker Hub.
  std::string default_registry;
};

class Registry {
 public:
  static Result<Registry> New(std::string_view name, const Options& opts = {});
  // The registry as written ("docker.io" reads as "index.docker.io").
  const std::string& RegistryStr() const { return registry_; }
  const std::string& Name() const { return registry_; }
  std::string String() const { return registry_; }
  // "http" for insecure registries, loopback and private addresses and
  // ".local" hosts; "https" otherwise.
  std::string Scheme() const;
  bool operator==(const Registry& other) const { return registry_ == other.registry_; }

 private:
  std::string registry_;
  bool insecure_ = false;
};

class Repository {
 public:
  static Result<Repository> New(std::string_view name, const Options& opts = {});
  const name::Registry& Registry() const { return registry_; }
  // The path inside the registry ("library/alpine" for a bare Docker Hub name).
  std::string RepositoryStr() const;
  // Registry and path: "index.docker.io/library/alpine".
  std::string Name() const;
  std::string String() const { return Name(); }
  bool operator==(const Repository& other) const { return Name() == other.Name(); }

 private:
  name::Registry registry_;
  std::string repository_;
};

class Tag {
 public:
  static Result<Tag> New(std::string_view name, const Options& opts = {});
  const Repository& Context() const { return repository_; }
  const std::string& TagStr() const { return tag_; }
  const std::string& Identifier() const { return tag_; }
  // "registry/path:tag".
  std::string Name() const;
  std::string String() const;

 private:
  Repository repository_;
  std::string tag_;
  std::string original_;
};

class Digest {
 public:
  static Result<Digest> New(std::string_view name, const Options& opts = {});
  const Repository& Context() const { return repository_; }
  const std::string& DigestStr() const { return digest_; }
  const std::string& Identifier() const { return digest_; }
  // "registry/path@sha256:...".
  std::string Name() const;
  std::string String() const;

 private:
  Repository repository_;
  std::string digest_;
  std::string original_;
};

// A tag or a digest reference.
class Reference {
 public:
  Reference(Tag t) : v_(std::move(t)) {}
  Reference(Digest d) : v_(std::move(d)) {}
  bool IsTag() const { return std::holds_alternative<Tag>(v_); }
  bool IsDigest() const { return std::holds_alternative<Digest>(v_); }
  const Tag& AsTag() const { return std::get<Tag>(v_); }
  const Digest& AsDigest() const { return std::get<Digest>(v_); }
  const Repository& Context() const;
  const std::string& Identifier() const;
  std::string Name() const;
  std::string String() const;

 private:
  std::variant<Tag, Digest> v_;
};

// A digest when the name has "@", else a tag.
Result<Reference> ParseReference(std::string_view name, const Options& opts = {});

}  // namespace qo::name
