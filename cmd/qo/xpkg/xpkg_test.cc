/*
 * Checks three parts of the package commands: the filters and folder source that pick package
 * files, the source that finds a single Helm chart, and the platform and name rules of the batch
 * command. The file tests build their trees in memory, then run source, filters and stream
 * together, so that a filter is judged by what reaches the stream. The name tests fill a fresh
 * command with common settings, let the case change some of them, and compare each derived name.
 * Nothing is shared between the tests.
 */
#include "cmd/qo/xpkg/xpkg.h"

#include <gtest/gtest.h>

#include "lib/ctx/ctx.h"
#include "lib/fs/fs.h"

namespace qo::cmd::xpkg {
namespace {

// Writes each file with its own path as content (empty when `empty`).
void Put(fs::Fs& fsys, const std::string& path, bool empty = false) {
  // A failed assertion returns from Put alone, so the calling test goes on with whatever was
  // written until then.
  ASSERT_TRUE(fsys.MkdirAll(fs::Dir(path), 0755));
  auto f = fsys.Create(path);
  ASSERT_TRUE(f);
  if (!empty) {
    // The line end marks where the path stops, which lets a reader of the joined stream tell one
    // file from the next.
    ASSERT_TRUE((*f)->Write(path + "\n"));
  }
  ASSERT_TRUE((*f)->Close());
}

TEST(BuildFiltersTest, FolderReaderKeepsPackageFiles) {
  auto fsys = fs::NewMemMapFs();
  for (const char* p : {"/pkg/crossplane.yaml", "/pkg/crds/a.yml", "/pkg/notes.txt", "/pkg/dir/x.yaml",
                        "/pkg/dir/inner/y.yaml", "/pkg/dir2/z.yaml"}) {
    Put(*fsys, p);
  }
  Put(*fsys, "/pkg/crds/empty.yaml", /*empty=*/true);

  // Returns the streamed paths without their root, each followed by a space. An error of Init and
  // an error of the read both come back as the result, so a case need not know at which of the two
  // a bad pattern shows.
  auto streamed = [&](const std::vector<std::string>& ignore) -> Result<std::string> {
    auto source = ::qo::xpkg::NewFolderSource(fsys, "/pkg", BuildFilters("/pkg", ignore));
    auto stream = QO_TRY(source->Init(ctx::Background()));
    std::string text = QO_TRY(stream->ReadAll());
    std::string files;
    // For "/pkg/crds/a.yml\n" at 0 the line end is at 15, so 15 - 0 - 5 = 10 characters,
    // "crds/a.yml", are taken. The search resumes at that line end.
    for (size_t pos = 0; (pos = text.find("/pkg/", pos)) != std::string::npos; pos = text.find('\n', pos)) {
      files += text.substr(pos + 5, text.find('\n', pos) - pos - 5) + " ";
    }
    return files;
  };
  struct Case {
    std::string label;
    std::vector<std::string> ignore;
    std::string want;  // files streamed, in walk order; or the error
    bool fails = false;
  } cases[] = {
      {"yaml files only, empty ones left out",
       {},
       "crds/a.yml crossplane.yaml dir/inner/y.yaml dir/x.yaml dir2/z.yaml "},
      {"a folder entry leaves out the folder only",
       {"dir"},
       "crds/a.yml crossplane.yaml dir/inner/y.yaml dir/x.yaml dir2/z.yaml "},
      {"a star stays inside one path element", {"dir/*"}, "crds/a.yml crossplane.yaml dir/inner/y.yaml dir2/z.yaml "},
      {"patterns apply in order, each one joined to the root",
       {"dir*/z.yaml", "crossplane.yaml"},
       "crds/a.yml dir/inner/y.yaml dir/x.yaml "},
      {"a malformed pattern fails the read", {"[x"}, "syntax error in pattern", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = streamed(c.ignore);
    if (c.fails) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
      // A failed result has no value, so the comparison below must not be reached.
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ChartSourceTest, OneChartStreamedAsItIs) {
  auto fsys = fs::NewMemMapFs();
  // The explicit length keeps a zero byte in the content, which building the string from the bare
  // literal would leave out.
  std::string chart("\x1f\x8b\x08\x00binary\n", 11);
  ASSERT_TRUE(fsys->MkdirAll("/helm/sub", 0755));
  ASSERT_TRUE(fsys->MkdirAll("/helm/empty", 0755));
  ASSERT_TRUE(fs::WriteFile(*fsys, "/helm/sub/chart.tgz", chart, 0644));
  ASSERT_TRUE(fs::WriteFile(*fsys, "/helm/values.yaml", "a: 1\n", 0644));
  ASSERT_TRUE(fs::WriteFile(*fsys, "/helm/empty/chart.tgz", "", 0644));
  // A filter answers true to leave an entry out. Here that drops the empty chart.tgz, which would
  // otherwise count as a second chart, and values.yaml by its name.
  auto filters = std::vector<::qo::xpkg::FilterFn>{
      [](const std::string&, const fs::FileInfo& i) -> Result<bool> { return !i.IsDir() && i.size == 0; },
      SkipNotNamed("chart.tgz")};
  auto stream = NewChartSource(fsys, "/helm", filters)->Init(ctx::Background());
  ASSERT_TRUE(stream) << stream.error().Message();
  EXPECT_EQ((*stream)->ReadAll().value_or(""), chart);

  ASSERT_TRUE(fs::WriteFile(*fsys, "/helm/chart.tgz", chart, 0644));
  auto two = NewChartSource(fsys, "/helm", filters)->Init(ctx::Background());
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Message(), "more than one helm chart below /helm: /helm/chart.tgz, /helm/sub/chart.tgz");

  auto none = NewChartSource(fsys, "/nothing", filters)->Init(ctx::Background());
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), fs::kNotExist));
}

TEST(BatchTest, PlatformsAreCheckedWhole) {
  auto ok = ParsePlatforms({"linux_amd64", "darwin_arm64"});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[1].os, "darwin");
  EXPECT_EQ((*ok)[1].arch, "arm64");
  for (const char* bad : {"linux", "linux_arm_v7"}) {
    SCOPED_TRACE(bad);
    // One bad entry fails the whole list even after a valid one: "linux" has no underscore and
    // "linux_arm_v7" has two.
    auto r = ParsePlatforms({"linux_amd64", bad});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              std::string("failed to parse platform name. Expected syntax is <OS>_<arch>: ") + bad);
  }
}

TEST(BatchTest, NamesOfASmallerProvider) {
  struct Case {
    std::string label;
    std::function<void(BatchCmd&)> set;
    std::string service;
    std::string repo, push_url, version, crd_prefix, examples;
  } cases[] = {
      {"defaults", [](BatchCmd&) {}, "monolith", "provider-acme-monolith",
       "reg.example.io/acme/provider-acme-monolith:2.0.1", "2.0.1", "monolith.", "/ex/monolith"},
      {"overrides and star",
       [](BatchCmd& b) {
         b.package_repo_override = {{"ec2", "acme-ec2"}};
         b.crd_group_override = {{"ec2", "*"}};
         b.examples_group_override = {{"ec2", "*"}};
       },
       "ec2", "acme-ec2", "reg.example.io/acme/acme-ec2:2.0.1", "2.0.1", "", "/ex"},
      {"group overrides",
       [](BatchCmd& b) {
         b.crd_group_override = {{"ec2", "compute"}};
         b.examples_group_override = {{"ec2", "compute"}};
       },
       "ec2", "provider-acme-ec2", "reg.example.io/acme/provider-acme-ec2:2.0.1", "2.0.1", "compute.", "/ex/compute"},
      {"suffix without override", [](BatchCmd& b) { b.provider_name_suffix_for_push = "dev"; }, "s3",
       "provider-acme-s3", "reg.example.io/acme/provider-acme-dev-s3:2.0.1", "2.0.1", "s3.", "/ex/s3"},
      {"suffix with an empty override entry",
       [](BatchCmd& b) {
         b.provider_name_suffix_for_push = "dev";
         b.package_repo_override = {{"s3", ""}};
       },
       "s3", "provider-acme-s3", "reg.example.io/acme/-dev:2.0.1", "2.0.1", "s3.", "/ex/s3"},
      {"no tag", [](BatchCmd& b) { b.family_package_url_format = "reg.example.io/acme/%s"; }, "s3", "provider-acme-s3",
       "reg.example.io/acme/provider-acme-s3", "latest", "s3.", "/ex/s3"},
      {"port and no tag", [](BatchCmd& b) { b.family_package_url_format = "reg.example.io:5000/%s"; }, "s3",
       "provider-acme-s3", "reg.example.io:5000/provider-acme-s3", "5000/%s", "s3.", "/ex/s3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets a new command, so no override carries over. The common values come first
    // because a case may replace them.
    BatchCmd b;
    b.provider_name = "provider-acme";
    b.family_package_url_format = "reg.example.io/acme/%s:2.0.1";
    b.examples_root = "/ex";
    c.set(b);
    EXPECT_EQ(b.RepositoryName(c.service), c.repo);
    // A push suffix shows here alone: "dev" gives provider-acme-dev-s3, while the repository name
    // stays provider-acme-s3.
    EXPECT_EQ(b.PackageURL(c.service), c.push_url);
    EXPECT_EQ(b.Version(), c.version);
    EXPECT_EQ(b.CRDPrefix(c.service), c.crd_prefix);
    EXPECT_EQ(b.ExamplesFolder(c.service), c.examples);
  }
}

}  // namespace
}  // namespace qo::cmd::xpkg
