/*
 * Checks manifest preparation end to end with real files in a temporary folder. Tests write their
 * inputs with Write and run them through Prepare, which sets the test directory to the subfolder
 * "work", so the emptied case folder stays apart from the inputs. Results are then compared as
 * decoded objects, log text, error messages or the state of the folder.
 */
#include "internal/tavlin/preparer.h"

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/tavlin/log.h"
#include "lib/fs/fs.h"
#include "testing/matchers/matchers.h"
#include "testing/peer/peer.h"

namespace qo::tavlin {
namespace {

class PreparerTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = fs::Join(dir_.str(), name);
    EXPECT_TRUE(fs::WriteFile(*fs::NewOsFs(), path, text, 0600));
    return path;
  }
  // Without a data file the option is left out, which leaves the preparer's data path empty.
  Result<std::vector<Manifest>> Prepare(std::vector<std::string> paths, std::string data = "") {
    std::vector<PreparerOption> options = {WithTestDirectory(fs::Join(dir_.str(), "work"))};
    if (!data.empty()) options.push_back(WithDataSource(data));
    return NewPreparer(std::move(paths), options).PrepareManifests();
  }
  // The fallback text makes an absent key show up as a failed comparison.
  static std::string Field(const Manifest& m, const std::string& key) {
    return m.Object["spec"].value(key, std::string("<missing>"));
  }

  // Each test runs on a fixture object of its own and so gets its own folder.
  peer::TempDir dir_;
};

TEST_F(PreparerTest, FillsDataPlaceholdersAndLeavesUnknownOnesVerbatim) {
  // The value of "name" is itself a random placeholder, which ties this test to the order of the
  // two filling passes.
  std::string data = Write("data.yaml", "region: eu-west-1\nname: \"${Rand.RFC1123Subdomain}\"\n");
  // "b" repeats one placeholder between other characters to show that all occurrences are
  // replaced, and "zone" has no entry in the data file.
  std::string m = Write("m.yaml",
                        "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: \"${data.name}\"}\n"
                        "spec: {a: \"${data.region}\", b: \"x-${data.region}-${data.region}\", c: \"${data.zone}\"}\n");
  auto got = Prepare({m}, data);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  const auto& obj = (*got)[0];
  EXPECT_EQ(Field(obj, "a"), "eu-west-1");
  EXPECT_EQ(Field(obj, "b"), "x-eu-west-1-eu-west-1");
  EXPECT_EQ(Field(obj, "c"), "${data.zone}");
  // Random names are filled after data values, so one that a value brings
  // is filled too.
  EXPECT_TRUE(std::regex_match(obj.Object["metadata"]["name"].get<std::string>(), std::regex("op-[a-z0-9]{8}")));
  EXPECT_EQ(obj.FilePath, m);

  // The same manifest without a data source: even "region", filled above, now stays as written.
  auto without = Prepare({m});
  ASSERT_TRUE(without) << without.error().Message();
  EXPECT_EQ(Field((*without)[0], "a"), "${data.region}");
}

TEST_F(PreparerTest, EveryRandomPlaceholderGetsANameOfItsOwn) {
  // "a" and "b" hold the same placeholder text, so replacing all matches at once would make them
  // equal. "c" has the right prefix but an unknown name.
  std::string m = Write("m.yaml",
                        "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: x}\n"
                        "spec: {a: \"${Rand.RFC1123Subdomain}\", b: \"${Rand.RFC1123Subdomain}\", c: \"${Rand.Other}\"}\n");
  auto got = Prepare({m});
  ASSERT_TRUE(got) << got.error().Message();
  std::string a = Field((*got)[0], "a"), b = Field((*got)[0], "b");
  EXPECT_TRUE(std::regex_match(a, std::regex("op-[a-z0-9]{8}"))) << a;
  EXPECT_TRUE(std::regex_match(b, std::regex("op-[a-z0-9]{8}"))) << b;
  // Two independent names agree by chance about once in 36^8, or 2.8 million million, draws.
  EXPECT_NE(a, b);
  EXPECT_EQ(Field((*got)[0], "c"), "${Rand.Other}");
}

TEST_F(PreparerTest, KeepsDocumentOrderSkipsEmptyDocumentsAndDropsManualOnes) {
  // The two "---" lines in a row enclose an empty document, which must not produce a manifest or
  // an error.
  std::string first = Write("a.yaml",
                            "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: one}\n---\n---\n"
                            "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: two}\n");
  // The leading brace sends this file to the JSON branch, where only a line break parts the two
  // values. The annotation's value is empty on purpose, as its presence alone must drop the
  // object.
  std::string second = Write("b.json",
                             "{\"apiVersion\":\"s3.example.org/v1\",\"kind\":\"Bucket\",\"metadata\":{\"name\":\"manual\","
                             "\"annotations\":{\"vorel.morvane.io/manual-intervention\":\"\"}}}\n"
                             "{\"apiVersion\":\"v1\",\"kind\":\"Secret\",\"metadata\":{\"name\":\"three\"}}\n");
  std::string log;
  // Declared after `log`, so the sink is removed before the string it appends to is destroyed.
  ScopedLogSink sink([&log](std::string_view line) { log += line; });
  auto got = Prepare({first, second});
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> names, files;
  for (const auto& m : *got) {
    names.push_back(m.Object["metadata"]["name"]);
    files.push_back(m.FilePath);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two", "three"}));
  // "two" still belongs to the first file, so objects keep the order of files and, within a file,
  // of documents.
  EXPECT_EQ(files, (std::vector<std::string>{first, first, second}));
  // Only a part of the line is searched for, because a time stamp comes first. Nothing stands
  // between the last colon and the line break, since the annotation is empty.
  EXPECT_NE(log.find("Skipping s3.example.org/v1, Kind=Bucket with name manual since it requires the following "
                     "manual intervention: \n"),
            std::string::npos)
      << log;
  EXPECT_NE((*got)[0].YAML.find("name: one"), std::string::npos);
}

TEST_F(PreparerTest, Failures) {
  std::string good = Write("m.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: x}\n");
  std::string numbers = Write("numbers.yaml", "count: 3\n");
  std::string kindless = Write("kindless.yaml", "apiVersion: v1\nmetadata: {name: x}\n");
  std::string missing = fs::Join(dir_.str(), "missing.yaml");
  struct Case {
    std::vector<std::string> paths;
    std::string data;
    std::string want;
  };
  // The cases follow the order of the stages: a data value of the wrong type, an unreadable data
  // file, an unreadable manifest and an object without a kind. The third lists a good file first
  // to show that one bad path fails the whole set. Each expected text spells out the chain of
  // wrapped messages, outermost first.
  const std::vector<Case> cases = {
      {{good}, numbers, "cannot inject variables: cannot prepare data source map: the value of count is not a text"},
      {{good}, missing,
       "cannot inject variables: cannot read data source file: open " + missing + ": no such file or directory"},
      {{good, missing}, "",
       "cannot inject variables: cannot read " + missing + ": open " + missing + ": no such file or directory"},
      {{kindless}, "",
       "cannot decode manifest: Object 'Kind' is missing in '{\"apiVersion\":\"v1\",\"metadata\":{\"name\":\"x\"}}'"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(Prepare(c.paths, c.data), HasErrorMessage(c.want));
  }
}

TEST_F(PreparerTest, EmptiesTheCaseFolder) {
  std::string work = fs::Join(dir_.str(), "work");
  // The folder has to exist before the stale file can be written into it. "work" must match the
  // directory that Prepare passes on.
  ASSERT_TRUE(fs::NewOsFs()->MkdirAll(fs::Join(work, "case"), 0700));
  Write("work/case/00-apply.yaml", "stale");
  std::string m = Write("m.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: x}\n");
  ASSERT_TRUE(Prepare({m}));
  EXPECT_TRUE(std::filesystem::is_directory(fs::Join(work, "case")));
  // This also shows that preparing writes no files of its own into the folder.
  EXPECT_TRUE(std::filesystem::is_empty(fs::Join(work, "case")));
  // The mask leaves just the permission bits, which must equal 0700.
  EXPECT_EQ(std::filesystem::status(fs::Join(work, "case")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace qo::tavlin
