/*
 * Checks the import path and alias for single paths, then how the alias grows when the same path
 * is registered repeatedly.
 */
#include "internal/kcl/kcl.h"

#include <gtest/gtest.h>

namespace qo::kcl {
namespace {

TEST(FormatKclImportPathTest, Paths) {
  struct Case {
    std::string path, want_import, want_alias;
  };
  // Hyphens are replaced before the alias is built, hence "my_orgplatform_v1". A path ending at
  // "models" has one element, too few for an alias.
  const Case cases[] = {
      {R"(C:\proj\.morvane\kcl\models\io\k8s\api\core\v1)", "models.io.k8s.api.core.v1", "corev1"},
      {"/p/schemas/kcl/models/io/my-org/platform-v1", "models.io.my_org.platform_v1", "my_orgplatform_v1"},
      {"models/v1", "models.v1", "modelsv1"},
      // The first "models" counts, also inside a longer name.
      {"/p/mymodels/a/b", "models.a.b", "ab"},
      {"/p/kcl/apis/v1", "", ""},
      {"/p/kcl/models", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    AliasRegister used;
    auto [import_path, alias] = FormatKclImportPath(c.path, used);
    EXPECT_EQ(import_path, c.want_import) << c.path;
    EXPECT_EQ(alias, c.want_alias) << c.path;
    // A path that yields nothing must not register an alias, not even an empty one.
    EXPECT_EQ(used.size(), c.want_alias.empty() ? 0u : 1u) << c.path;
  }
}

TEST(FormatKclImportPathTest, AliasesGrowWhileTaken) {
  AliasRegister used;
  const std::string path = R"(x\models\io\k8s\api\core\v1)";
  const char* want[] = {"corev1", "apicorev1", "k8sapicorev1", "iok8sapicorev1", "modelsiok8sapicorev1",
                        "modelsiok8sapicorev1"};
  for (const char* w : want) {
    auto got = FormatKclImportPath(path, used);
    EXPECT_EQ(got.first, "models.io.k8s.api.core.v1");
    EXPECT_EQ(got.second, w);
  }
  // The path has six elements, so lengths two to six give five aliases; the sixth call repeats the
  // longest and adds nothing.
  EXPECT_EQ(used.size(), 5u);
}

}  // namespace
}  // namespace qo::kcl
