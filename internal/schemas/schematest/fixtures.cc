/*
 * Loads test fixtures from disk and turns them into strings, trees and JSON. Read and parse
 * failures are recorded with EXPECT and answered with an empty value, so a helper always returns
 * and the calling test goes on, already marked as failed.
 */
#include "internal/schemas/schematest/fixtures.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "lib/yaml/reader.h"

namespace qo::schematest {

std::string FixturePath(std::string_view rel) {
  // Without QO_SOURCE_ROOT the path starts at the current folder, so tests then have to run from
  // the source root.
  const char* root = std::getenv("QO_SOURCE_ROOT");
  return std::string(root ? root : ".") + "/internal/schemas/testdata/" + std::string(rel);
}

std::string Fixture(std::string_view rel) {
  auto disk = fs::NewOsFs();
  auto text = fs::ReadFile(*disk, FixturePath(rel));
  EXPECT_TRUE(text) << text.error().Message();
  return text ? *text : "";
}

fs::FsPtr FixtureTree() {
  auto disk = fs::NewOsFs();
  auto tree = fs::NewMemMapFs();
  for (std::string dir : {"crd", "xrd"}) {
    auto entries = disk->ReadDir(FixturePath(dir));
    EXPECT_TRUE(entries) << entries.error().Message();
    // Skips only this folder; the other is still loaded.
    if (!entries) continue;
    EXPECT_TRUE(tree->MkdirAll(dir, 0755));
    for (const auto& e : *entries) {
      EXPECT_TRUE(fs::WriteFile(*tree, dir + "/" + e.name, Fixture(dir + "/" + e.name), 0644));
    }
  }
  // Read-only, so a generator that writes to its input shows up as an error.
  return fs::NewReadOnlyFs(tree);
}

json::Value ParseYAML(std::string_view text) {
  auto v = yaml::YAMLToJSON(text);
  EXPECT_TRUE(v) << v.error().Message();
  return v ? *v : json::Value();
}

std::vector<std::string> Files(fs::Fs& tree) {
  std::vector<std::string> files;
  EXPECT_TRUE(fs::Walk(tree, ".", [&](const std::string& path, const fs::FileInfo* info, const Error*) -> Status {
    if (info != nullptr && !info->IsDir()) files.push_back(path);
    return Ok();
  }));
  return files;
}

}  // namespace qo::schematest
