/*
 * Runs the documentation command through the real parser on a small command tree and checks the
 * files it leaves in a temporary folder. The fixture creates that folder, and each test adds the
 * subfolders it wants, because the command is expected to fail without them. One test provokes
 * failures at different stages of the run and inspects the messages; the other compares a whole
 * page, the set of files and the index.
 */
#include "cmd/qo/docs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

namespace qo::cmd {
namespace {

// Supplies one case of each kind the page renderer treats apart: a required flag with a short
// form, a hidden flag without one, an optional argument, and a "<" in a help text to be escaped.
struct Get {
  std::string name;
  std::string output;
  bool secret = false;
  static void Describe(qo::cli::Schema<Get>& s) {
    s.Flag(&Get::output, "output").Short('o').Required().Help("Where <to> write.");
    s.Flag(&Get::secret, "secret").Hidden().Help("Hidden flag.");
    s.Arg(&Get::name, "name").Optional().Help("Name.");
  }
  void Run() {}
};
struct Leaf {
  void Run() {}
};
// The hidden child must not get a page.
struct Ctp {
  Get get;
  Leaf internal;
  static void Describe(qo::cli::Schema<Ctp>& s) {
    s.Cmd(&Ctp::get, "get").Help("Get one.");
    s.Cmd(&Ctp::internal, "internal").Hidden();
  }
};
// "controlplane" is declared before "api-key", so declaration order differs from sorted order and
// the index test can tell them apart. The documentation command is hidden: it can be run, yet gets
// no page.
struct Root {
  Ctp ctp;
  Leaf api_key;
  DocsCmd docs;
  static void Describe(qo::cli::Schema<Root>& s) {
    s.Cmd(&Root::ctp, "controlplane").Aliases({"ctp"}).Help("Control planes.");
    s.Cmd(&Root::api_key, "api-key").Help("Keys.");
    s.Cmd(&Root::docs, "generate-docs").Hidden();
  }
};

// A file that can't be opened reads as an empty string, so a missing page shows up as a failed
// comparison.
std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DocsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder.
    dir_ = std::filesystem::temp_directory_path() / ("qo_docs_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  Status Generate() {
    qo::cli::Options o;
    o.name = "qo";
    // Hides the real environment, so variables set on the machine can't change the result.
    o.getenv = [](const std::string&) { return std::nullopt; };
    auto parser = qo::cli::Parser::New(root_, o);
    if (!parser) return Fail(parser.error());
    auto ctx = (*parser)->Parse({"generate-docs", "--output-dir", dir_.string()});
    if (!ctx) return Fail(ctx.error());
    return (*ctx)->Run();
  }
  Root root_;
  std::filesystem::path dir_;
};

// Failures name the page that could not be written, never the temporary
// file it is written through, and leave nothing behind.
TEST_F(DocsTest, FailuresNameThePage) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string want;  // part of the error, with DIR for the output folder
  };
  // The cases fail ever later: at the root's page, at a page after the root's has been written,
  // and at the index once every page is done.
  std::vector<Case> cases = {
      {"no folders", [] {}, "open DIR/static/cli/qo.md: no such file or directory"},
      {"a page is a folder",
       [this] {
         // The child "x" makes the folder non-empty, so it can't be replaced by a file. The wanted
         // text leaves out the operation and starts at the space before the path.
         std::filesystem::create_directories(dir_ / "static" / "cli" / "qo_controlplane.md" / "x");
       },
       " DIR/static/cli/qo_controlplane.md: is a directory"},
      {"no index folder", [this] { std::filesystem::create_directories(dir_ / "static" / "cli"); },
       "open DIR/docs/reference/cli-reference.md: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    c.prepare();
    auto st = Generate();
    ASSERT_FALSE(st.has_value());
    std::string want = c.want;
    // Replaces the first DIR, so each wanted text must contain it exactly once.
    want.replace(want.find("DIR"), 3, dir_.string());
    EXPECT_NE(st.error().Message().find(want), std::string::npos) << st.error().Message();
    // One path only: the page's.
    const std::string& msg = st.error().Message();
    // Searches again from one character after the first hit; a second hit would mean that another
    // path is in the message.
    EXPECT_EQ(msg.find(dir_.string(), msg.find(dir_.string()) + 1), std::string::npos) << msg;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
  }
  // Starts again from an empty folder to show that a failed run does not create the output folders
  // itself.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  ASSERT_FALSE(Generate().has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "static"));
}

TEST_F(DocsTest, WritesVisiblePagesAndSortedIndex) {
  std::filesystem::create_directories(dir_ / "static" / "cli");
  std::filesystem::create_directories(dir_ / "docs" / "reference");
  auto st = Generate();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "static" / "cli")) {
    files.push_back(e.path().filename().string());
    // The mode must be exactly 0644, so a page that kept a temporary file's narrower mode would
    // fail here.
    EXPECT_EQ(std::filesystem::status(e.path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644));
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"qo.md", "qo_api-key.md", "qo_controlplane.md", "qo_controlplane_get.md"}));
  // The command has no detail text, which accounts for the run of newlines after "Get one.". The
  // ">" in "&lt;to>" stays because only "<" is escaped.
  EXPECT_EQ(Slurp(dir_ / "static" / "cli" / "qo_controlplane_get.md"),
            "---\nmdx:\n  format: md\n---\n\n"
            "Get one.\n\n\n\n"
            "#### Usage\n\n`qo controlplane (ctp) get --output=OUTPUT [<name>] [flags]`\n"
            "\n#### Arguments\n\n| Argument | Description |\n| --- | --- |\n"
            "| `<name>` | **Optional** Name. |\n"
            "\n#### Flags\n\n| Flag | Short Form | Description |\n| --- | --- | --- |\n"
            "| `--output` | `-o` | **Required** Where &lt;to> write. |\n"
            "| `--secret` |  | Hidden flag. |\n");
  std::string index = Slurp(dir_ / "docs" / "reference" / "cli-reference.md");
  EXPECT_NE(index.find("title: CLI Reference\nsidebar_position: 3\n"), std::string::npos);
  // One string for the four lines checks their order as well as their content, and "QoAPIKey"
  // covers the acronym rule.
  EXPECT_NE(index.find("import Qo from '/cli/qo.md';\n"
                       "import QoAPIKey from '/cli/qo_api-key.md';\n"
                       "import QoControlplane from '/cli/qo_controlplane.md';\n"
                       "import QoControlplaneGet from '/cli/qo_controlplane_get.md';\n"),
            std::string::npos)
      << index;
  EXPECT_NE(index.find("\n## qo controlplane get\n\n<QoControlplaneGet />\n"), std::string::npos);
}

}  // namespace
}  // namespace qo::cmd
