/*
 * Checks Serves with a table of address and domain pairs, which exercises RegistryHost on both
 * sides.
 */
#include "internal/credhelper/host.h"

#include <gtest/gtest.h>

namespace qo::credhelper {
namespace {

TEST(Serves, OnlyTheConfiguredRegistryHost) {
  struct Case {
    const char* address;
    const char* domain;
    bool want;
  } cases[] = {
      {"registry.morvane.io", "registry.morvane.io", true},
      {"registry.morvane.io:443", "registry.morvane.io", true},
      {"https://registry.morvane.io/v2/org/repo", "registry.morvane.io", true},
      {"Registry.Morvane.IO/org", "registry.morvane.io", true},
      {"registry.morvane.io", "registry.morvane.io:5000", true},
      {"registry.morvane.io.evil.example", "registry.morvane.io", false},
      {"evil.example/registry.morvane.io", "registry.morvane.io", false},
      {"https://registry.morvane.io@evil.example/", "registry.morvane.io", false},
      {"xregistry.morvane.io", "registry.morvane.io", false},
      {"index.docker.io", "registry.morvane.io", false},
      {"", "registry.morvane.io", false},
      {"anything.example", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Serves(c.address, c.domain), c.want) << c.address << " / " << c.domain;
}

}  // namespace
}  // namespace qo::credhelper
