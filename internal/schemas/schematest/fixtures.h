// The CRD and XRD fixtures of internal/schemas/testdata for the tests of the
// schema generators and the schema manager.
//
//   std::string text = schematest::Fixture("crd/storage.example.org_buckets.yaml");
//   fs::FsPtr tree = schematest::FixtureTree();  // crd/ and xrd/, read-only
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/fs/fs.h"
#include "lib/json/json.h"

namespace qo::schematest {

// The absolute path of `rel` below internal/schemas/testdata.
std::string FixturePath(std::string_view rel);

// The content of the fixture `rel` ("crd/...", "xrd/..."); a test failure
// and "" when it cannot be read.
std::string Fixture(std::string_view rel);

// The folders crd/ and xrd/ of the fixtures as a read-only in-memory tree
// under the same names.
fs::FsPtr FixtureTree();

// The first document of `text` as JSON; a test failure and null when it does
// not read.
json::Value ParseYAML(std::string_view text);

// The files (not folders) of `tree`, in walk order.
std::vector<std::string> Files(fs::Fs& tree);

}  // namespace qo::schematest
