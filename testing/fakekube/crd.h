// CustomResourceDefinitions of test kinds, as YAML a FakeKube (or kubectl)
// takes.
#pragma once

#include <string>
#include <vector>

namespace qo::fakekube {

// A CustomResourceDefinition for a test kind.
struct CRDOptions {
  std::string group;
  std::string kind;
  std::string plural;    // the lower-case kind and "s" when empty
  std::string singular;  // the lower-case kind when empty
  bool namespaced = false;
  std::vector<std::string> short_names;
  // The served versions; the last one is stored.
  std::vector<std::string> versions = {"v1"};
  bool status_subresource = false;
  // spec.names.categories ("managed", "claim", ...).
  std::vector<std::string> categories;
};

// Its YAML, ready for FakeKube::Seed. Objects keep unknown fields.
std::string CRD(const CRDOptions& options);

}  // namespace qo::fakekube
