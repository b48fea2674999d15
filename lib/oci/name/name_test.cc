/*
 * Runs tables of names through the parsers and compares each part of the result with what the
 * table expects. Accepted names are checked for registry, path and full name, refused ones for a
 * piece of the message and the error kind. References are then tested for the choice between tag
 * and digest, and registries for the scheme they are reached by. The tables are local to their
 * tests, so a new case is one more row and shares no state with the others.
 */
#include "lib/oci/name/name.h"

#include <gtest/gtest.h>

#include <vector>

namespace qo::name {
namespace {

TEST(Repository, Parses) {
  struct Case {
    std::string in;
    Options opts;
    std::string registry, repository, name;
  };
  // Rows leave Options empty unless the case depends on it. "reg:5000/team/pkg" passes under
  // strict because the ":" in its first component already marks a registry, so nothing has to be
  // assumed.
  const Case cases[] = {
      {"alpine", {}, "index.docker.io", "library/alpine", "index.docker.io/library/alpine"},
      {"docker.io/alpine", {}, "index.docker.io", "library/alpine", "index.docker.io/library/alpine"},
      {"acme/app", {}, "index.docker.io", "acme/app", "index.docker.io/acme/app"},
      {"acme/app", {.default_registry = "xpkg.example.io"}, "xpkg.example.io", "acme/app", "xpkg.example.io/acme/app"},
      {"xpkg.example.io/acme/a/b", {}, "xpkg.example.io", "acme/a/b", "xpkg.example.io/acme/a/b"},
      {"localhost/x", {}, "localhost", "x", "localhost/x"},
      {"reg:5000/team/pkg", {.strict = true}, "reg:5000", "team/pkg", "reg:5000/team/pkg"},
      {"[::1]:5000/pkg", {}, "[::1]:5000", "pkg", "[::1]:5000/pkg"},
      // A first component without "." or ":" is part of the path.
      {"acme.io", {}, "index.docker.io", "library/acme.io", "index.docker.io/library/acme.io"},
  };
  for (const auto& c : cases) {
    // Adds the input to any failure below, since all rows share the same assertion lines.
    SCOPED_TRACE(c.in);
    auto r = Repository::New(c.in, c.opts);
    // Has to be an ASSERT: the lines after it dereference the result, which holds no value when
    // parsing failed.
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->Registry().RegistryStr(), c.registry);
    EXPECT_EQ(r->RepositoryStr(), c.repository);
    EXPECT_EQ(r->Name(), c.name);
  }
}

TEST(Repository, Refuses) {
  struct Case {
    std::string in;
    Options opts;
    std::string message;
  };
  // Each message is only a fragment of the full text. "Acme/app" has no "." or ":" in its first
  // component, so the capital letter is judged as part of the path, while "reg.io/" leaves an
  // empty path and meets the length rule.
  const Case cases[] = {
      {"", {}, "a repository name must be specified"},
      {"acme/app", {.strict = true}, "strict validation requires the registry to be explicitly defined"},
      {"Acme/app", {}, "repository can only contain the characters"},
      {"reg.io/a//b", {}, "path components must not be empty"},
      {"reg.io/", {}, "between 1 and 255"},
      {"bad_host.io:x/a", {}, "registries must be valid RFC 3986 URI authorities"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Repository::New(c.in, c.opts);
    ASSERT_FALSE(r.has_value());
    // A substring search keeps the test independent of whatever surrounds the fragment, such as
    // the offending name.
    EXPECT_NE(r.error().Message().find(c.message), std::string::npos) << r.error().Message();
    EXPECT_TRUE(Is(r.error(), kBadName));
  }
}

TEST(Reference, TagsAndDigests) {
  // A well-formed sha256 digest needs exactly 64 hex digits after the colon, so this string is 71
  // characters long.
  const std::string digest = "sha256:" + std::string(64, 'a');
  struct Case {
    std::string in;
    bool is_tag;
    std::string repo, identifier, name;
  };
  // The last row carries both a tag and a digest. The digest wins, and "v1" disappears from Name()
  // and Identifier().
  const Case cases[] = {
      {"alpine", true, "index.docker.io/library/alpine", "latest", "index.docker.io/library/alpine:latest"},
      {"reg:5000/crossplane:v1.20", true, "reg:5000/crossplane", "v1.20", "reg:5000/crossplane:v1.20"},
      // A colon before the last "/" is a port, not a tag.
      {"reg:5000/crossplane", true, "reg:5000/crossplane", "latest", "reg:5000/crossplane:latest"},
      {"reg.io/a@" + digest, false, "reg.io/a", digest, "reg.io/a@" + digest},
      {"reg.io/a:v1@" + digest, false, "reg.io/a", digest, "reg.io/a@" + digest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseReference(c.in);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->IsTag(), c.is_tag);
    EXPECT_EQ(r->Context().Name(), c.repo);
    EXPECT_EQ(r->Identifier(), c.identifier);
    EXPECT_EQ(r->Name(), c.name);
    // String() gives back the input as written, so "alpine" stays "alpine" although Name() spells
    // out registry, path and tag.
    EXPECT_EQ(r->String(), c.in);
  }
  // In order: an empty tag, a tag starting with "-", a digest that is too short, two "@" signs,
  // and a tag of 129 characters, one over the limit of 128.
  for (const std::string& bad : std::vector<std::string>{"reg.io/a:", "reg.io/a:-x", "reg.io/a@sha256:abc", "reg.io/a@b@" + digest,
                          "reg.io/a:" + std::string(129, 'x')}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseReference(bad).has_value());
  }
  // Without strict the same name would get the tag "latest", as the rows above show.
  EXPECT_FALSE(Tag::New("reg.io/a", {.strict = true}).has_value());
}

TEST(Registry, Scheme) {
  struct Case {
    std::string reg;
    bool insecure;
    std::string scheme;
  };
  const Case cases[] = {
      {"xpkg.example.io", false, "https"}, {"xpkg.example.io", true, "http"}, {"localhost:5000", false, "http"},
      {"127.0.0.1:5000", false, "http"},   {"192.168.1.4", false, "http"},    {"registry.local", false, "http"},
      {"[::1]:5000", false, "http"},       {"8.8.8.8", false, "https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reg);
    auto r = Registry::New(c.reg, {.insecure = c.insecure});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->Scheme(), c.scheme);
  }
}

}  // namespace
}  // namespace qo::name
