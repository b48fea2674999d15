/*
 * Exercises loading, merging and writing back kubeconfig files against real files in a temporary
 * folder. Tests put small YAML files there, load them through rules or path options, and then
 * check either the merged config or what ended up on disk. The write tests follow one path: read a
 * starting config, edit the copy in memory, hand it to ModifyConfig or ModifyConfigWith, then
 * reload or compare file text. Three shared YAML texts reuse the same entry names on purpose, so
 * that a result shows which file it was taken from.
 */
#include "lib/kube/kubeconfig/loader.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "lib/kube/kubeconfig/codec.h"
#include "testing/matchers/matchers.h"
#include "testing/peer/peer.h"

namespace qo::kubeconfig {
namespace {

// GoogleTest builds a new fixture object for each test, so files put by one test are not carried
// over in `dir_` to the next. Paths handed to the code under test go through Path(), because
// origins and error messages are compared as full paths.
class LoaderTest : public ::testing::Test {
 protected:
  std::string Path(std::string_view rel) const { return dir_.Path(rel); }
  void Put(std::string_view rel, std::string_view text) { dir_.Put(rel, text); }
  std::string Get(std::string_view rel) const { return dir_.Get(rel); }
  // A failed load is recorded with its message but does not stop the test, as this helper returns
  // a value and so cannot use ASSERT. The caller then goes on with an empty Config, where a later
  // `at()` throws.
  Config MustLoad(const LoadingRules& rules) {
    auto c = LoadMerged(*fs_, rules);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
    return c ? *c : Config{};
  }

  peer::TempDir dir_{"qo-kubeconfig"};
  fs::FsPtr fs_ = fs::NewOsFs();
};

// Sets neither a current-context nor preferences, so when this file comes first those must be
// taken from a later one. Its `shared` entries hide the ones of the same name in the other texts.
constexpr std::string_view kFileA = R"(apiVersion: v1
kind: Config
clusters:
- name: shared
  cluster: {server: "https://from-a"}
- name: only-a
  cluster: {server: "https://a", certificate-authority: certs/ca.crt}
users:
- name: shared
  user: {token: a-token}
contexts:
- name: shared
  context: {cluster: shared, user: shared}
extensions:
- name: ext
  extension: {from: a}
)";

// Holds one path of each sort: relative to the folder, absolute, climbing out with `..`, a command
// with a slash and a bare command. Its `shared` cluster sets a flag that the first text leaves
// out, which would reveal a merge done field by field.
constexpr std::string_view kFileB = R"(apiVersion: v1
kind: Config
clusters:
- name: shared
  cluster: {server: "https://from-b", insecure-skip-tls-verify: true}
users:
- name: shared
  user: {username: b}
- name: only-b
  user:
    client-certificate: b.crt
    client-key: /abs/b.key
    tokenFile: ../tok
    exec: {command: ./plugin, apiVersion: client.authentication.k8s.io/v1}
- name: bare-exec
  user:
    exec: {command: plugin, apiVersion: client.authentication.k8s.io/v1}
current-context: from-b
preferences: {colors: true}
extensions:
- name: ext
  extension: {from: b}
- name: ext-b
  extension: {from: b}
)";

// Its `shared` context differs from the first text's by a namespace, and its current-context comes
// after another one, so both should lose in a merge that reads it last.
constexpr std::string_view kFileC = R"(apiVersion: v1
kind: Config
contexts:
- name: shared
  context: {cluster: only-a, user: only-b, namespace: from-c}
- name: only-c
  context: {cluster: shared, user: only-b}
current-context: from-c
)";

TEST_F(LoaderTest, FirstFileWinsPerEntryAndForTheCurrentContext) {
  Put("a/config", kFileA);
  Put("b/config", kFileB);
  Put("c/config", kFileC);
  LoadingRules rules;
  // The missing file sits in the middle, so the test also shows that skipping it does not end the
  // reading: b and c still contribute.
  rules.precedence = {Path("a/config"), Path("missing"), Path("b/config"), Path("c/config")};
  rules.resolve_paths = false;
  Config c = MustLoad(rules);

  // Whole entries come from the first file that names them.
  EXPECT_EQ(c.clusters.at("shared").server, "https://from-a");
  // Only b sets this flag. Merging fields instead of whole entries would give true here, next to
  // a's server.
  EXPECT_FALSE(c.clusters.at("shared").insecure_skip_tls_verify);
  EXPECT_EQ(c.auth_infos.at("shared").token, "a-token");
  EXPECT_EQ(c.auth_infos.at("shared").username, "");
  EXPECT_EQ(c.contexts.at("shared").namespace_, "");
  EXPECT_EQ(c.contexts.at("only-c").cluster, "shared");
  // a has no current-context, so b's is the first non-empty one, and c's `from-c` is ignored.
  EXPECT_EQ(c.current_context, "from-b");
  EXPECT_TRUE(c.preferences.colors);
  EXPECT_EQ(c.extensions.at("ext")["from"], "a");
  EXPECT_EQ(c.extensions.at("ext-b")["from"], "b");

  // Every entry remembers its file.
  EXPECT_EQ(c.clusters.at("shared").location_of_origin, Path("a/config"));
  EXPECT_EQ(c.auth_infos.at("only-b").location_of_origin, Path("b/config"));
  EXPECT_EQ(c.contexts.at("only-c").location_of_origin, Path("c/config"));
}

TEST_F(LoaderTest, RelativePathsResolveAgainstTheirOwnFile) {
  Put("a/config", kFileA);
  Put("b/config", kFileB);
  LoadingRules rules;
  rules.precedence = {Path("a/config"), Path("b/config")};
  // `resolve_paths` keeps its default of true here, unlike in the merge test above.
  Config c = MustLoad(rules);
  EXPECT_EQ(c.clusters.at("only-a").certificate_authority, Path("a/certs/ca.crt"));
  const AuthInfo& b = c.auth_infos.at("only-b");
  EXPECT_EQ(b.client_certificate, Path("b/b.crt"));
  EXPECT_EQ(b.client_key, "/abs/b.key");
  // The stored value is `../tok` in b's folder. The expected path has the `b/..` part folded away,
  // so the result is normalized and not just joined.
  EXPECT_EQ(b.token_file, Path("tok"));
  EXPECT_EQ(b.exec->command, Path("b/plugin"));
  // A bare command name is looked up on PATH, not in the folder.
  EXPECT_EQ(c.auth_infos.at("bare-exec").exec->command, "plugin");
}

TEST_F(LoaderTest, WhichFilesAreRead) {
  Put("a/config", kFileA);
  Put("home/.kube/config", "current-context: from-home\n");
  struct Case {
    std::string name;
    LoadingRules rules;
    std::string want_error;  // empty: loads
    std::string want_current;
  };
  // An empty `want_error` means the load must succeed, even for the rows that name no existing
  // file: those yield an empty config, hence the empty `want_current`.
  std::vector<Case> cases = {
      {"explicit file wins over the list", {.explicit_path = Path("home/.kube/config"),
                                            .precedence = {Path("a/config")}}, "", "from-home"},
      {"missing explicit file",
       {.explicit_path = Path("nope")},
       "stat " + Path("nope") + ": no such file or directory",
       ""},
      {"missing listed files are skipped", {.precedence = {Path("x"), Path("y")}}, "", ""},
      {"nothing at all", {}, "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = LoadMerged(*fs_, tc.rules);
    if (!tc.want_error.empty()) {
      ASSERT_FALSE(c.has_value());
      EXPECT_EQ(c.error().Message(), tc.want_error);
      // There is no config to look at after an expected error, so the checks below must be
      // skipped.
      continue;
    }
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    EXPECT_EQ(c->current_context, tc.want_current);
  }
}

// The two bad files fail at different stages: bad1 is valid YAML with a number where a list
// belongs, while bad2 has an unclosed list and is not YAML at all.
TEST_F(LoaderTest, MalformedFilesAreNamedInTheError) {
  Put("good", kFileA);
  Put("bad1", "clusters: 3\n");
  Put("bad2", "a: [\n");
  LoadingRules one{.precedence = {Path("good"), Path("bad1")}};
  auto c = LoadMerged(*fs_, one);
  ASSERT_FALSE(c.has_value());
  // A single failure is reported without brackets, even though another file loaded well.
  EXPECT_EQ(c.error().Message(), "error loading config file \"" + Path("bad1") +
                                     "\": json: cannot decode number in field "
                                     "Config.clusters as []NamedCluster");
  // A good file between two bad ones shows that loading goes on after a failure and gathers the
  // errors in file order.
  LoadingRules two{.precedence = {Path("bad1"), Path("good"), Path("bad2")}};
  c = LoadMerged(*fs_, two);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Message().starts_with("[error loading config file \"" + Path("bad1") + "\""))
      << c.error().Message();
  // The leading comma and space check the separator between the joined errors. The text stops at
  // `yaml: `, leaving the parser's own wording out of the test.
  EXPECT_NE(c.error().Message().find(", error loading config file \"" + Path("bad2") + "\": yaml: "),
            std::string::npos)
      << c.error().Message();
}

TEST(PathListTest, SplitsLikeKubectl) {
  // The gap between the two colons and the one after the last colon are dropped, as is the second
  // `a`, which leaves a, b, c in order of first appearance.
  EXPECT_EQ(SplitPathList("a:b::c:a:"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(SplitPathList(""), std::vector<std::string>{});
  EXPECT_EQ(SplitPathList(":::"), std::vector<std::string>{});
}

// One long scenario: each stage starts from the files the stage before left behind, so the order
// of the stages matters.
TEST_F(LoaderTest, ModifyChangesOnlyTheFilesConcerned) {
  Put("a/config", kFileA);
  Put("b/config", kFileB);
  Put("c/config", kFileC);
  PathOptions opts{.env_files = {Path("a/config"), Path("b/config"), Path("c/config")}};
  // Full texts are kept, so that even a rewrite with the same meaning but other formatting would
  // be noticed.
  std::string a0 = Get("a/config"), b0 = Get("b/config"), c0 = Get("c/config");

  // StartingConfig leaves `certs/ca.crt` and the like as written. Resolved paths would differ from
  // the stored ones and count as changes to a and b.
  Config c = opts.StartingConfig(*fs_).value();
  // A change to an entry of c: only c is rewritten.
  c.contexts.at("only-c").namespace_ = "changed";
  ASSERT_TRUE(ModifyConfig(*fs_, opts, c, true));
  EXPECT_EQ(Get("a/config"), a0);
  EXPECT_EQ(Get("b/config"), b0);
  EXPECT_NE(Get("c/config"), c0);
  Config back = opts.StartingConfig(*fs_).value();
  EXPECT_EQ(back.contexts.at("only-c").namespace_, "changed");
  EXPECT_EQ(back, c);

  // The current context and a new entry go to the default file (the first
  // existing one: a).
  std::string c1 = Get("c/config");
  c.current_context = "shared";
  // Creating the entry through `[]` leaves its origin empty, which is what sends it to the default
  // file.
  c.clusters["new"].server = "https://new";
  ASSERT_TRUE(ModifyConfig(*fs_, opts, c, true));
  EXPECT_EQ(Get("c/config"), c1);
  Config a = LoadFromFile(*fs_, Path("a/config")).value();
  EXPECT_EQ(a.clusters.at("new").server, "https://new");
  EXPECT_EQ(a.current_context, "shared");
  // b's own value stays in its file and is merely hidden by the one now in a, which is read first.
  EXPECT_EQ(LoadFromFile(*fs_, Path("b/config")).value().current_context, "from-b");
  // Clearing it clears the first file that sets one.
  c.current_context = "";
  ASSERT_TRUE(ModifyConfig(*fs_, opts, c, true));
  EXPECT_EQ(LoadFromFile(*fs_, Path("a/config")).value().current_context, "");
  EXPECT_EQ(LoadFromFile(*fs_, Path("b/config")).value().current_context, "from-b");
  // Clearing takes away one layer only: a no longer sets a value, so b's shows through and the
  // merged result is `from-b`, not empty.
  EXPECT_EQ(opts.StartingConfig(*fs_).value().current_context, "from-b");
  c.current_context = "shared";
  ASSERT_TRUE(ModifyConfig(*fs_, opts, c, true));

  // A removed entry leaves the file it came from; a shadowed one shows again.
  std::string c2 = Get("c/config");
  // Reloading gives `new` its origin, a/config, which the copy edited in memory never had.
  c = opts.StartingConfig(*fs_).value();
  c.clusters.erase("shared");
  ASSERT_TRUE(ModifyConfig(*fs_, opts, c, true));
  EXPECT_EQ(Get("c/config"), c2);
  EXPECT_FALSE(LoadFromFile(*fs_, Path("a/config")).value().clusters.contains("shared"));
  EXPECT_EQ(opts.StartingConfig(*fs_).value().clusters.at("shared").server, "https://from-b");

  // No change, no write.
  std::string a3 = Get("a/config"), b3 = Get("b/config");
  c = opts.StartingConfig(*fs_).value();
  ASSERT_TRUE(ModifyConfig(*fs_, opts, c, true));
  EXPECT_EQ(Get("a/config"), a3);
  EXPECT_EQ(Get("b/config"), b3);
}

TEST_F(LoaderTest, ModifyKeepsWhatItDoesNotKnow) {
  Put("config", R"(apiVersion: v1
kind: Config
x-tool-state: {a: 1}
clusters:
- name: c
  cluster: {server: "https://c", x-field: kept}
)");
  PathOptions opts{.explicit_file = Path("config")};
  Config c = opts.StartingConfig(*fs_).value();
  // Adding a user forces the file to be rewritten; without a change it would be left alone and the
  // checks below would prove nothing.
  c.auth_infos["u"].token = "t";
  ASSERT_TRUE(ModifyConfig(*fs_, opts, c, true));
  std::string text = Get("config");
  // The inline `{a: 1}` comes back in block form: the content of unknown keys survives a rewrite,
  // their layout does not.
  EXPECT_NE(text.find("x-tool-state:\n  a: 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("x-field: kept"), std::string::npos) << text;
  EXPECT_NE(text.find("token: t"), std::string::npos) << text;
}

TEST_F(LoaderTest, ModifyWritesNothingWhenAFileIsMalformed) {
  Put("a", kFileA);
  Put("b", "clusters: 3\n");
  PathOptions opts{.env_files = {Path("a"), Path("b")}};
  // The config is loaded from the good file alone, since a load that includes b would fail before
  // there was anything to modify.
  LoadingRules good{.precedence = {Path("a")}, .resolve_paths = false};
  Config c = MustLoad(good);
  c.current_context = "shared";
  c.clusters["new"].server = "https://new";
  std::string a0 = Get("a");
  // Both edits belong in a, the first existing file, yet the broken b must stop the write: the
  // starting config is read from all files before any is changed.
  Status st = ModifyConfig(*fs_, opts, c, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("error loading config file \"" + Path("b") + "\": "))
      << st.error().Message();
  EXPECT_EQ(Get("a"), a0);
  EXPECT_EQ(Get("b"), "clusters: 3\n");
}

TEST_F(LoaderTest, ModifyRelativizesPathsInsideTheFilesFolder) {
  Put("k/config", "apiVersion: v1\nkind: Config\n");
  PathOptions opts{.explicit_file = Path("k/config")};
  Config c = opts.StartingConfig(*fs_).value();
  // The three entries cover the cases: inside the file's folder `k`, absolute but outside it, and
  // already relative. Only the first is shortened, to `certs/ca.crt`.
  c.clusters["in"].certificate_authority = Path("k/certs/ca.crt");
  c.clusters["out"].certificate_authority = Path("elsewhere/ca.crt");
  c.clusters["rel"].certificate_authority = "kept/as/is.crt";
  ASSERT_TRUE(ModifyConfig(*fs_, opts, c, true));
  // Loading the one file directly shows the paths as stored, where a load with resolved paths
  // would make them absolute again.
  Config back = LoadFromFile(*fs_, Path("k/config")).value();
  EXPECT_EQ(back.clusters.at("in").certificate_authority, "certs/ca.crt");
  EXPECT_EQ(back.clusters.at("out").certificate_authority, Path("elsewhere/ca.crt"));
  EXPECT_EQ(back.clusters.at("rel").certificate_authority, "kept/as/is.crt");
}

TEST_F(LoaderTest, WriteCreatesTheFolderAndAPrivateFile) {
  Config c;
  c.current_context = "x";
  ASSERT_TRUE(WriteToFile(*fs_, c, Path("new/dir/config")));
  struct stat st {};
  ASSERT_EQ(stat(Path("new/dir/config").c_str(), &st), 0);
  // The mask drops the file type bits that `st_mode` also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(Path("new/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~static_cast<unsigned>(umask(umask(0))));
  EXPECT_EQ(LoadFromFile(*fs_, Path("new/dir/config")).value().current_context, "x");

  // An existing file keeps the mode its owner gave it.
  ASSERT_EQ(chmod(Path("new/dir/config").c_str(), 0640), 0);
  // 0640 differs from the 0600 given to new files, so a replacement that forgot to carry the old
  // mode over would fail the check below.
  ASSERT_TRUE(WriteToFile(*fs_, c, Path("new/dir/config")));
  ASSERT_EQ(stat(Path("new/dir/config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(LoaderTest, WriteThroughALinkKeepsTheLink) {
  Put("dotfiles/kubeconfig", "current-context: old\n");
  std::filesystem::create_directories(dir_ / ".kube");
  // The system resolves a relative link target against the folder holding the link, so this one
  // leads from `.kube` to `dotfiles/kubeconfig`.
  std::filesystem::create_symlink("../dotfiles/kubeconfig", dir_ / ".kube/config");
  Config c;
  c.current_context = "new";
  ASSERT_TRUE(WriteToFile(*fs_, c, Path(".kube/config")));
  // `is_symlink` looks at the link itself. Renaming a new file onto the given path, instead of
  // onto the link's target, would leave a regular file here.
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / ".kube/config"));
  EXPECT_EQ(LoadFromFile(*fs_, Path("dotfiles/kubeconfig")).value().current_context, "new");
}

// Four writers make ten changes each to one file. If a read fell outside the lock, two writers
// could start from the same state and the later write would drop the earlier one's cluster.
TEST_F(LoaderTest, ParallelReadModifyWritesKeepEveryChange) {
  Put(".kube/config", "apiVersion: v1\nkind: Config\n");
  PathOptions opts{.explicit_file = Path(".kube/config")};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it while the thread runs. The
    // references stay valid since the threads are joined before the test ends.
    writers.emplace_back([&, t] {
      for (int r = 0; r < 10; ++r) {
        auto st = ModifyConfigWith(
            *fs_, opts,
            [&](Config& c) -> Status {
              c.clusters[fmt::format("c{}-{}", t, r)].server = "https://x";
              return Ok();
            },
            true);
        // Inside the lambda a failed ASSERT returns from this writer only; the others carry on and
        // the count below then falls short.
        ASSERT_TRUE(st) << st.error().Message();
      }
    });
  }
  for (auto& w : writers) w.join();
  auto back = LoadFromFile(*fs_, Path(".kube/config"));
  ASSERT_TRUE(back) << back.error().Message();
  // The names run from `c0-0` to `c3-9`, all different, so 4 times 10 changes must leave exactly
  // 40 clusters.
  EXPECT_EQ(back->clusters.size(), 40u);
  EXPECT_FALSE(std::filesystem::exists(Path(".kube/config.lock")));

  // A change that fails writes nothing.
  std::string before = Get(".kube/config");
  auto st = ModifyConfigWith(
      *fs_, opts,
      [](Config& c) -> Status {
        // The copy is edited before the failure is returned, to show that a half-made change is
        // thrown away with it.
        c.clusters.clear();
        return Fail("no");
      },
      true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no");
  EXPECT_EQ(Get(".kube/config"), before);
}

TEST_F(LoaderTest, ALockFileOfKubectlHoldsWritersBack) {
  Put("config", "apiVersion: v1\nkind: Config\n");
  Put("config.lock", "");  // kubectl's, while it writes
  PathOptions opts{.explicit_file = Path("config")};
  // Removes the lock file after 50 ms from another thread, while the writer below may already be
  // waiting. A writer that gave up at the first sight of the lock would fail the test.
  std::thread kubectl([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::filesystem::remove(Path("config.lock"));
  });
  auto st = ModifyConfigWith(
      *fs_, opts,
      [](Config& c) -> Status {
        c.current_context = "after-kubectl";
        return Ok();
      },
      true);
  // The join must come before the first ASSERT: that returns on failure, and destroying a thread
  // that is still joinable ends the whole process.
  kubectl.join();
  ASSERT_TRUE(st) << st.error().Message();
  auto back = LoadFromFile(*fs_, Path("config"));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->current_context, "after-kubectl");
}

TEST_F(LoaderTest, FilesThatAreNotRegularAreRefused) {
  // The two devices fail in opposite ways when simply read: /dev/zero never ends, while /dev/null
  // ends at once and would pass for an empty config.
  for (const char* path : {"/dev/zero", "/dev/null"}) {
    auto c = LoadFromFile(*fs_, path);
    ASSERT_FALSE(c) << path;
    EXPECT_EQ(c.error().Message(), fmt::format("read {}: not a regular file", path));
    // The merge adds its own prefix naming the file, so the path appears twice in the message.
    auto merged = LoadMerged(*fs_, LoadingRules{.explicit_path = path});
    ASSERT_FALSE(merged) << path;
    EXPECT_EQ(merged.error().Message(),
              fmt::format("error loading config file \"{0}\": read {0}: not a regular file", path));
  }
}

TEST_F(LoaderTest, DefaultFilename) {
  // The one file created here; the other names in the table do not exist, which is how the cases
  // tell an existing file from a missing one.
  Put("exists", "");
  struct Case {
    std::string name;
    PathOptions opts;
    std::string want;
  };
  // A lone KUBECONFIG file is chosen even when missing, so it can be created. With several,
  // existence decides first: `m1` is passed over for `exists`, and when none exists the last,
  // `m2`, is taken.
  std::vector<Case> cases = {
      {"explicit", {.explicit_file = Path("e"), .env_files = {Path("exists")}, .global_file = "g"}, Path("e")},
      {"single env file", {.env_files = {Path("missing")}, .global_file = "g"}, Path("missing")},
      {"first existing env file", {.env_files = {Path("m1"), Path("exists")}, .global_file = "g"}, Path("exists")},
      {"else the last env file", {.env_files = {Path("m1"), Path("m2")}, .global_file = "g"}, Path("m2")},
      {"global", {.global_file = "g"}, "g"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.opts.DefaultFilename(*fs_).value(), tc.want);
  }
}

TEST_F(LoaderTest, MinifyFlattenAndOverrides) {
  Put("certs/ca.crt", "CA");
  Put("certs/key", "KEY");
  Put("config", R"(clusters:
- {name: c, cluster: {server: "https://c", certificate-authority: certs/ca.crt}}
- {name: other, cluster: {server: "https://o"}}
users:
- {name: u, user: {client-key: certs/key}}
- {name: other, user: {token: t}}
contexts:
- {name: k, context: {cluster: c, user: u}}
- {name: other, context: {cluster: other, user: other}}
current-context: k
)");
  // Paths stay relative as written, so FlattenConfig has to find `certs/ca.crt` through the
  // entry's origin by itself.
  LoadingRules rules{.explicit_path = Path("config"), .resolve_paths = false};
  Config c = MustLoad(rules);

  // MinifyConfig and FlattenConfig edit their argument in place, so each check works on its own
  // copy and `c` stays as loaded.
  Config m = c;
  ASSERT_TRUE(MinifyConfig(m));
  // Context `k` points to cluster `c` and user `u`; everything named `other` has to go.
  EXPECT_EQ(m.contexts.size(), 1u);
  EXPECT_EQ(m.clusters.size(), 1u);
  EXPECT_TRUE(m.auth_infos.contains("u"));

  Config none = c;
  none.current_context = "";
  EXPECT_THAT(MinifyConfig(none), HasErrorMessage("current-context must exist in order to minify"));
  none.current_context = "ghost";
  EXPECT_THAT(MinifyConfig(none), HasErrorMessage("cannot locate context ghost"));

  Config f = c;
  ASSERT_TRUE(FlattenConfig(*fs_, f));
  // The path is emptied once its data is filled in. Keeping both would make the result an entry
  // that FlattenConfig itself refuses, as the check on `both` shows.
  EXPECT_EQ(f.clusters.at("c").certificate_authority, "");
  EXPECT_EQ(f.clusters.at("c").certificate_authority_data, (Bytes{'C', 'A'}));
  EXPECT_EQ(f.auth_infos.at("u").client_key_data, (Bytes{'K', 'E', 'Y'}));
  Config both = c;
  // `c` still has its path, since flattening changed only the copy `f`; adding data gives the
  // forbidden pair.
  both.clusters.at("c").certificate_authority_data = {'x'};
  EXPECT_THAT(FlattenConfig(*fs_, both), HasErrorMessage("cannot have values for both path and data"));

  // Both overrides are given together to show their order: the namespace lands on the newly chosen
  // context `other`, not on `k`, which was current before.
  Config o = ApplyOverrides(c, {.current_context = "other", .namespace_ = "ns"});
  EXPECT_EQ(o.current_context, "other");
  EXPECT_EQ(o.contexts.at("other").namespace_, "ns");
  EXPECT_EQ(o.contexts.at("k").namespace_, "");
}

}  // namespace
}  // namespace qo::kubeconfig
