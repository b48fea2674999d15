/*
 * Checks three helpers the schema generators share: choosing generators by language, applying
 * option functions to the default options, and recognising API version names. The filter test
 * passes stub generators through Filter and compares the languages of the result, so both the
 * choice and its order are checked.
 */
#include "internal/schemas/generator.h"

#include <gtest/gtest.h>

namespace qo::schemas {
namespace {

// A stand-alone stub in which only the language counts: both generate methods ignore their
// arguments and return a null FsPtr as a success.
class Named : public Interface {
 public:
  explicit Named(std::string lang) : lang_(std::move(lang)) {}
  Result<fs::FsPtr> GenerateFromCRD(const ctx::Ctx&, const fs::FsPtr&, const SchemaRunner&) const override {
    return fs::FsPtr{};
  }
  Result<fs::FsPtr> GenerateFromOpenAPI(const ctx::Ctx&, const fs::FsPtr&, const SchemaRunner&) const override {
    return fs::FsPtr{};
  }
  std::string Language() const override { return lang_; }

 private:
  std::string lang_;
};

std::vector<std::string> Languages(const std::vector<GeneratorPtr>& gs) {
  std::vector<std::string> out;
  for (const auto& g : gs) out.push_back(g->Language());
  return out;
}

TEST(FilterTest, KeepsGeneratorOrderAndIgnoresUnknownAndRepeatedNames) {
  std::vector<GeneratorPtr> all = {std::make_shared<Named>("go"), std::make_shared<Named>("json"),
                                   std::make_shared<Named>("kcl"), std::make_shared<Named>("python")};
  struct Case {
    std::vector<std::string> languages;
    std::vector<std::string> want;
  };
  // An empty language list selects all the generators, while a list that matches nothing selects
  // none: "Go" does not match "go", since case counts.
  for (const auto& c : std::vector<Case>{
           {{}, {"go", "json", "kcl", "python"}},
           {{"python", "go"}, {"go", "python"}},
           {{"kcl", "kcl", "rust"}, {"kcl"}},
           {{"Go"}, {}},
       }) {
    EXPECT_EQ(Languages(Filter(all, c.languages)), c.want) << testing::PrintToString(c.languages);
  }
}

TEST(GenerateOptionsTest, OptionsApplyInOrderOverTheDefaults) {
  auto o = DefaultGenerateOptions();
  EXPECT_EQ(o.copy_to_path, "/data/input");
  // WithCopyToPath comes twice, so "/b" must replace "/a"; copy_from_path is set by no option here
  // and must keep its default.
  for (const auto& opt : {WithCopyToPath("/a"), WithWorkDirectory("/w"), WithCopyToPath("/b"),
                          WithVolumeMount("cache", "/root/.cache")}) {
    opt(o);
  }
  EXPECT_EQ(o.copy_to_path, "/b");
  EXPECT_EQ(o.copy_from_path, "/data/input");
  EXPECT_EQ(o.work_directory, "/w");
  EXPECT_EQ(o.volume_mounts.at("cache"), "/root/.cache");
}

TEST(KnownAPIVersionsTest, ExactNamesOnly) {
  // The exact size makes an added or removed version fail here, even when the samples below still
  // pass.
  EXPECT_EQ(KnownAPIVersions().size(), 40u);
  for (std::string_view v : {"v1", "v4", "v10", "v1alpha1", "v3alpha5", "v2beta3", "v3beta5"}) {
    EXPECT_TRUE(IsKnownAPIVersion(v)) << v;
  }
  for (std::string_view v : {"v0", "v11", "v1alpha6", "v4beta1", "V1", "v1beta", "alpha1", ""}) {
    EXPECT_FALSE(IsKnownAPIVersion(v)) << v;
  }
}

}  // namespace
}  // namespace qo::schemas
