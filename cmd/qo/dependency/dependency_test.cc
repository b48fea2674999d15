// qo dependency against a real registry holding the diamond graph.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "internal/xpkg/dep/cache/cache.h"
#include "internal/xpkg/dep/deptest/graph.h"
#include "internal/xpkg/reader.h"
#include "internal/xpkg/xpkgtest/fixtures.h"
#include "lib/fs/fs.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/cmdtest/killsoak.h"
#include "testing/faultproxy/faultproxy.h"
#include "testing/hostileregistry/hostileregistry.h"
#include "testing/httptest/listener.h"
#include "testing/registry/registry.h"

namespace qo {
namespace {

// A project file as qo writes it: dependencies before the repository, and
// models in JSON only (the other languages need a container engine).
std::string Project(const std::string& name, const std::string& deps, const std::string& after = "") {
  // `deps` and `after` are pasted into the spec as they are, so both must be indented by two
  // spaces and end with a newline. The schemas come last, which lets a test write the expected
  // file after an add as this text followed by a `dependsOn` block.
  return "apiVersion: meta.dev.morvane.io/v2alpha1\nkind: Project\nmetadata:\n  name: " + name + "\nspec:\n" + deps +
         after + "  repository: xpkg.example.com/acme/" + name + "\n  schemas:\n    languages:\n    - json\n";
}

// A CRD served at /crd.yaml of a loopback web server.
class CRDServer {
 public:
  // Listening comes before serving, so the port that URL() reads is settled once the constructor
  // returns. A failed listen is reported with EXPECT because gtest's ASSERT macros return from the
  // function, which a constructor does not allow.
  CRDServer() {
    EXPECT_TRUE(l_.ListenTCP());
    l_.Serve([](int fd) {
      // The request is read byte by byte up to the blank line that ends its head, or until the
      // client closes. Its path is not looked at, so any address on this server yields the same
      // CRD.
      std::string head;
      char ch;
      while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &ch, 1) == 1) head += ch;
      // The kind `Widget` is what the web API test later looks for in the paths of the generated
      // models; renaming it here means changing that search too.
      const std::string body =
          "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n  name: widgets.example.org\n"
          "spec:\n  group: example.org\n  names: {kind: Widget, listKind: WidgetList, plural: widgets, singular: widget}\n"
          "  scope: Cluster\n  versions:\n  - name: v1\n    served: true\n    storage: true\n    schema:\n"
          "      openAPIV3Schema:\n        type: object\n        properties:\n          spec:\n            type: object\n"
          "            properties:\n              size: {type: integer}\n";
      // The length is computed from the body, so the YAML can be edited freely. The reply
      // announces that the connection closes, and the handler then closes it, so one connection
      // carries one request.
      httptest::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/yaml\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
      ::close(fd);
    });
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(l_.port()) + "/crd.yaml"; }

 private:
  httptest::Listener l_;
};

// gtest builds a new fixture object for each test, so the registry, the sandbox and the cache
// folder of one test are not seen by the next. SetUp pushes the diamond graph: app depends on net
// and db, and both of those depend on provider-acme.
class DependencyCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QO_REQUIRE_REGISTRY(reg, {});
    // The registry has to outlive SetUp, since the commands under test talk to it from the test
    // body; the local is therefore moved into the fixture.
    reg_ = std::move(reg);
    // A fatal failure here keeps gtest from running the test body, so the tests can read `pushed_`
    // without checking it again.
    auto pushed = xpkg::dep::deptest::Push(ctx::Background(), reg_->Host(), xpkg::dep::deptest::Diamond());
    ASSERT_TRUE(pushed) << pushed.error().Message();
    pushed_ = *pushed;
    // This just composes a path and makes no folder, so the first command of a test starts with a
    // cold cache. It lies under the sandbox root, which is why tests can also list it by the
    // relative name `cache/...`.
    cache_ = (s_.Root() / "cache").string();
  }
  std::string Pkg(const std::string& name) const { return pushed_.Package(name); }
  // The cache flag is added here so that no test forgets it and fills a cache outside the sandbox.
  // A test that needs another cache folder must call `s_.Run` directly, or the flag would be given
  // twice.
  cmdtest::RunResult Run(std::vector<std::string> args) const {
    args.push_back("--cache-dir=" + cache_);
    return s_.Run(std::move(args));
  }
  // A project depending on net and db, which share the provider.
  std::string DiamondProject() const {
    // The two entries use the two spellings a project file may have: the full form with
    // apiVersion, kind and package, and the short `configuration:` key. The versions differ as
    // well: net's range `>=v1.0.0` resolves to v1.1.0, while db is pinned to v1.0.0.
    return Project("platform", "  dependsOn:\n  - apiVersion: pkg.crossplane.io/v1\n    kind: Configuration\n"
                               "    package: " + Pkg("net") + "\n    version: '>=v1.0.0'\n"
                               "  - configuration: " + Pkg("db") + "\n    version: v1.0.0\n");
  }

  // Members are destroyed in reverse order, so the sandbox goes away before the registry its
  // commands were using.
  std::unique_ptr<registry::Registry> reg_;
  xpkg::dep::deptest::Pushed pushed_;
  cmdtest::Sandbox s_;
  std::string cache_;
};

// Covers both paths of an add: a package new to the project gets an entry appended, and a package
// already listed has its entry changed in place.
TEST_F(DependencyCmdTest, AddResolvesAndRecordsTheDependency) {
  s_.WriteFile("work/morvane.yaml", Project("platform", ""));
  auto r = Run({"dependency", "add", Pkg("app")});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // Without a version in the argument, the constraint `>=v0.0.0` is recorded and reported, not the
  // version it resolves to. The cache check below shows that version to be v1.1.0.
  EXPECT_EQ(r.stdout_text,
            "Adding dependency...\n✓ Adding dependency...\nSUCCESS: " + Pkg("app") + ":>=v0.0.0 added\n");
  // The new entry is the one change to the file: it ends the spec.
  EXPECT_EQ(s_.ReadFile("work/morvane.yaml"),
            Project("platform", "") + "  dependsOn:\n  - apiVersion: pkg.crossplane.io/v1\n    kind: Configuration\n"
                                      "    package: " + Pkg("app") + "\n    version: '>=v0.0.0'\n");
  // The whole graph is cached, and the project has the packages' models.
  for (const char* entry : {"app@v1.1.0", "net@v1.1.0", "db@v1.0.0", "provider-acme@v1.1.0"}) {
    EXPECT_TRUE(fs::DirExists(*fs::NewOsFs(), cache_ + "/" + pushed_.host + "/acme/" + entry).value_or(false)) << entry;
  }
  // The lock file and the `json` folder are the traces of model generation. JSON is the one
  // language the test project asks for, hence the single models folder checked next.
  EXPECT_TRUE(fs::Exists(*fs::NewOsFs(), (s_.WorkDir() / ".qo" / ".lock.json").string()).value_or(false));
  EXPECT_TRUE(fs::DirExists(*fs::NewOsFs(), (s_.WorkDir() / ".qo" / "json" / "models").string()).value_or(false));

  // Adding it again with a version replaces the entry's version.
  r = Run({"dep", "add", Pkg("app") + ":v1.0.0"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "Adding dependency...\n✓ Adding dependency...\nSUCCESS: " + Pkg("app") + ":v1.0.0 added\n");
  // Comparing the whole file catches a second entry for app as well as a leftover old version. The
  // quotes are gone because `v1.0.0` is a plain YAML scalar, whereas `>=v0.0.0` needs them: a
  // leading `>` would start a block scalar.
  EXPECT_EQ(s_.ReadFile("work/morvane.yaml"),
            Project("platform", "") + "  dependsOn:\n  - apiVersion: pkg.crossplane.io/v1\n    kind: Configuration\n"
                                      "    package: " + Pkg("app") + "\n    version: v1.0.0\n");
}

// A registry whose replies never end, never stop growing or contradict
// themselves: the add ends within the idle limit plus two seconds with an
// error naming the registry, under 100 MB of memory, caches nothing and
// leaves the project file as it was; an interrupt ends it within a second.
TEST_F(DependencyCmdTest, AddEndsAtTheBoundsOfAHostileRegistry) {
  // The setting stays in the sandbox for all the runs that follow. With 3s, the bound described
  // above comes to five seconds for a case.
  s_.SetEnv("QO_HTTP_IDLE_TIMEOUT", "3s");
  const std::string project = Project("platform", "");
  s_.WriteFile("work/morvane.yaml", project);
  using faultproxy::Mode;
  using faultproxy::Rule;
  struct Case {
    std::string name;
    std::vector<Rule> rules;
  };
  // Most cases spoil the tag list, which the add needs because its package argument has no
  // version. The token case takes two rules: the challenge on `/v2/` sends the client off for a
  // token, and the reply to that request is the oversized one.
  const Case cases[] = {
      {"tags: endless trailers", {{"GET", "/tags/list", Mode::kEndlessTrailers}}},
      {"tags: gzip reply of 4 GiB", {{"GET", "/tags/list", Mode::kGzipBomb}}},
      {"token: gzip reply of 4 GiB",
       {{.path = "/token", .mode = Mode::kGzipBomb}, {"GET", "/v2/", Mode::kBearerChallenge}}},
      {"tags: endless 100 Continue", {{"GET", "/tags/list", Mode::kEndlessContinue}}},
      {"tags: head dripped", {{"GET", "/tags/list", Mode::kDripHead}}},
      {"tags: body dripped", {{"GET", "/tags/list", Mode::kDripBody}}},
      {"tags: two lengths", {{"GET", "/tags/list", Mode::kTwoContentLengths}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The proxy stands in front of the real registry and is made anew for each case, so the rules
    // and the answer state of one case do not reach the next.
    faultproxy::FaultProxy proxy(reg_->Port(), {.rules = c.rules});
    ASSERT_TRUE(proxy.Start());
    // This call does not go through the fixture's Run, so the cache flag must be spelled out;
    // without it the check for cached packages below would look in the wrong folder.
    cmdtest::ExpectBounded(s_, {.args = {"dependency", "add", proxy.Host() + "/acme/app", "--cache-dir=" + cache_}},
                           {.names = proxy.Host()}, [&] { return proxy.Answered(); });
    EXPECT_EQ(s_.ReadFile("work/morvane.yaml"), project);
    EXPECT_TRUE(s_.List("cache/" + proxy.Host() + "/acme").empty()) << "something was cached";
  }
}

// A registry that alters a package's layers on the way, stalls one, or
// serves a bomb: the add fails naming the layer's digest or the registry,
// caches nothing and leaves the project file as it was.
TEST_F(DependencyCmdTest, AddRefusesTamperedStalledAndBombPackages) {
  hostileregistry::Front front(reg_->Port());
  ASSERT_TRUE(front.Start());
  // Packages are pushed straight to the registry but added through the front's host, so the upload
  // is unaltered and tampering happens on the download alone.
  auto pkg = xpkg::xpkgtest::PushProvider(ctx::Background(), reg_->Host() + "/acme/provider-hostile:v1.0.0", 4, true);
  ASSERT_TRUE(pkg) << pkg.error().Message();
  // One case below tampers with the schema layer by its digest. With an empty digest there would
  // be no layer to aim at, so the test stops here.
  ASSERT_FALSE(pkg->schema.empty());
  // The file is one byte over the limit, the smallest size that has to be refused, so an
  // off-by-one in the size check would show.
  auto bomb = xpkg::xpkgtest::PushBaseLayer(ctx::Background(), reg_->Host() + "/acme/provider-bomb:v1.0.0",
                                            hostileregistry::Bomb("package.yaml", xpkg::kMaxLayerFileSize + 1));
  ASSERT_TRUE(bomb) << bomb.error().Message();
  // The stalled case expects this value word for word in its error, `for 300ms`; change both
  // together.
  s_.SetEnv("QO_HTTP_IDLE_TIMEOUT", "300ms");
  const std::string project = Project("platform", "");
  s_.WriteFile("work/morvane.yaml", project);
  // The expected errors are built from the digests returned by the pushes, so they name the layer
  // as it was stored, not as it arrived. The bomb case has no blob and a default tamper because
  // its fault lies in the pushed content itself.
  struct Case {
    std::string name;
    std::string repo;
    std::string blob;  // the blob tampered with
    hostileregistry::Tamper tamper;
    std::string want;  // a part of the error
  } cases[] = {
      {"base layer: bit flipped in the gzip header", "provider-hostile", pkg->base,
       {hostileregistry::Fault::kFlipBit, 4}, "blob digest mismatch: expected " + pkg->base},
      {"base layer: bit flipped in package.yaml", "provider-hostile", pkg->base,
       {hostileregistry::Fault::kFlipBit, 200}, "blob digest mismatch: expected " + pkg->base},
      {"schema layer: bit flipped", "provider-hostile", pkg->schema, {hostileregistry::Fault::kFlipBit, 4},
       "blob digest mismatch: expected " + pkg->schema},
      {"base layer stalled", "provider-hostile", pkg->base, {hostileregistry::Fault::kStall, 100},
       "no data from " + front.Host() + " for 300ms"},
      {"bomb", "provider-bomb", "", {},
       "file package.yaml of layer " + bomb->base + " is larger than 1 GiB, the limit of a file in a package layer"},
  };
  // The cache files packages under the host they were requested from, here the front, not the
  // registry behind it.
  const std::string host_dir = cache_ + "/" + front.Host();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases share one package. If the fault on the base layer were left in place, the
    // schema layer case could fail on the wrong layer and report the wrong digest.
    front.Clear();
    front.Set(c.blob, c.tamper);
    auto r = Run({"dependency", "add", front.Host() + "/acme/" + c.repo + ":v1.0.0"});
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_NE(r.stderr_text.find(c.want), std::string::npos) << r.Describe();
    EXPECT_EQ(s_.ReadFile("work/morvane.yaml"), project);
    EXPECT_FALSE(std::filesystem::exists(host_dir + "/acme/" + c.repo + "@v1.0.0")) << "cached";
    // The folder may not exist at all, and a directory_iterator on a missing path throws, hence
    // the check. If it does exist it must be empty, so partly written entries under other names
    // are caught too.
    if (std::filesystem::exists(host_dir + "/acme")) {
      for (const auto& e : std::filesystem::directory_iterator(host_dir + "/acme")) ADD_FAILURE() << "left " << e.path();
    }
  }
  // The same package served as it is goes into the cache.
  front.Clear();
  // This is the control: the same package, front and idle limit work once no fault is set. It
  // shows that the refusals came from the tampering, and that the failed attempts did not spoil
  // the cache for a later add.
  auto r = Run({"dependency", "add", front.Host() + "/acme/provider-hostile:v1.0.0"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(std::filesystem::is_directory(host_dir + "/acme/provider-hostile@v1.0.0"));
}

TEST_F(DependencyCmdTest, AddRecordsAWebAPIDependencyAndGeneratesItsModels) {
  CRDServer web;
  s_.WriteFile("work/morvane.yaml", Project("platform", ""));
  auto r = Run({"dependency", "add", "--api", web.URL()});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  std::string project = s_.ReadFile("work/morvane.yaml").value_or("");
  EXPECT_NE(project.find(web.URL()), std::string::npos) << project;
  std::string lock = s_.ReadFile("work/.qo/.lock.json").value_or("");
  EXPECT_NE(lock.find("http://127.0.0.1:"), std::string::npos) << lock;
  // The result of the walk is dropped on purpose: if the folder is missing, the flag simply stays
  // false and the expectation after it fails. The match is on the path, so a folder or a file with
  // `Widget` in its name will do.
  bool widget_model = false;
  (void)fs::Walk(*fs::NewOsFs(), (s_.WorkDir() / ".qo" / "json").string(),
                 [&](const std::string& p, const fs::FileInfo*, const Error*) -> Status {
                   widget_model = widget_model || p.find("Widget") != std::string::npos;
                   return Ok();
                 });
  EXPECT_TRUE(widget_model);
}

TEST_F(DependencyCmdTest, AddRefusesBadInputAndLeavesTheProjectAlone) {
  const std::string project = Project("platform", "");
  // An empty `stderr_text` means the wording is not checked, just the exit code and the untouched
  // project file. The case of the version that does not exist uses this.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool with_project;
    std::string stderr_text;
  };
  // The git case passes an empty positional argument along with `--git-ref`, so the add takes the
  // git route and complains of the missing repository, not of a bad address.
  const Case cases[] = {
      {"k8s without version", {"--api", "k8s:"}, true, "qo: error: k8s version is required (e.g., k8s:v1.33.0)\n"},
      {"crossplane without version", {"--api", "crossplane:"}, true,
       "qo: error: kvd version is required (e.g., crossplane:v2.3.3-qo.3)\n"},
      {"not a web address", {"--api", "ftp://example.com/crd.yaml"}, true,
       "qo: error: URL must start with http:// or https://\n"},
      {"git without repository", {"--api", "", "--git-ref", "main"}, true,
       "qo: error: repository URL is required for git-based CRD dependencies\n"},
      {"no project", {Pkg("app")}, false,
       "qo: error: this is not a project directory: failed to read project file \"morvane.yaml\": open morvane.yaml: "
       "no such file or directory\n"},
      {"socks proxy", {Pkg("app"), "--git-proxy", "socks5://proxy:1080"}, true,
       "qo: error: invalid --git-proxy URL \"socks5://proxy:1080\": scheme must be http or https, got \"socks5\"\n"},
      {"proxy without host", {Pkg("app"), "--git-proxy", "http://:8080"}, true,
       "qo: error: invalid --git-proxy URL \"http://:8080\": missing host\n"},
      {"version that does not exist", {Pkg("app") + ":v9.9.9"}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file first makes the case without a project independent of the cases before it.
    // When there is no file yet, `remove` returns false and does not throw.
    std::filesystem::remove(s_.WorkDir() / "morvane.yaml");
    if (c.with_project) s_.WriteFile("work/morvane.yaml", project);
    std::vector<std::string> args{"dependency", "add"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    if (!c.stderr_text.empty()) {
      EXPECT_EQ(r.stderr_text, c.stderr_text);
    }
    if (c.with_project) {
      EXPECT_EQ(s_.ReadFile("work/morvane.yaml"), project);
    }
  }
}

TEST_F(DependencyCmdTest, CleanCacheEmptiesTheFolder) {
  s_.WriteFile("work/morvane.yaml", Project("platform", ""));
  // The cache is filled first, so the emptiness checked below is the work of clean-cache and not
  // of a folder that never had content.
  ASSERT_EQ(Run({"dependency", "add", Pkg("db")}).exit_code, 0);
  auto r = Run({"dependency", "clean-cache"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "xpkg cache cleaned\n");
  // The cache folder itself stays and just its content goes, so both checks are needed; `is_empty`
  // would throw on a missing folder.
  EXPECT_TRUE(std::filesystem::is_directory(cache_));
  EXPECT_TRUE(std::filesystem::is_empty(cache_));

  // A cache folder that does not exist is no error: the command succeeds with the same message.
  // The call bypasses the fixture's Run because it brings its own `--cache-dir`.
  r = s_.Run({"dependency", "clean-cache", "--cache-dir", (s_.Root() / "never-made").string()});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text, "xpkg cache cleaned\n");
}

// The tree keeps the order of the project file, so net comes before db, unlike in `list`. The
// provider is reached first through net and printed plainly; its second appearance, under db,
// carries the `(*)`.
TEST_F(DependencyCmdTest, TreeMarksRepeatedPackages) {
  s_.WriteFile("work/morvane.yaml", DiamondProject());
  auto r = Run({"dependency", "tree"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  const std::string prov = Pkg("provider-acme");
  // The spinner's last text names the last package it looked for.
  EXPECT_EQ(r.stdout_text, "✓ Resolving " + prov + "...\n"
                           "platform\n"
                           "├── " + Pkg("net") + ":v1.1.0 (Configuration)\n"
                           "│   └── " + prov + ":v1.1.0 (Provider)\n"
                           "└── " + Pkg("db") + ":v1.0.0 (Configuration)\n"
                           "    └── " + prov + ":v1.1.0 (Provider) (*)\n"
                           "\n");

  // The structured form shows the shared package in full everywhere.
  r = Run({"dependency", "tree", "--format", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // A package without dependencies has no `dependencies` key at all, whereas a project without any
  // prints the key with null, as ProjectsWithoutDependencies checks.
  const std::string leaf = R"({"package":")" + prov + R"(","version":"v1.1.0","kind":"Provider"})";
  // JSON output has no spinner line in front, so standard output can be parsed as it is. The root
  // shows a name but no package, version or kind, because empty fields are left out.
  EXPECT_EQ(r.stdout_text, R"({"name":"platform","dependencies":[{"package":")" + Pkg("net") +
                               R"(","version":"v1.1.0","kind":"Configuration","dependencies":[)" + leaf +
                               R"(]},{"package":")" + Pkg("db") +
                               R"(","version":"v1.0.0","kind":"Configuration","dependencies":[)" + leaf + "]}]}\n");

  // One package: the root line, then its dependencies.
  r = Run({"dependency", "tree", Pkg("app") + ":v1.1.0"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // With a package argument the root is that package with its version and kind, not the project's
  // name, although a project file is present. Repeats are marked just as in the project's tree.
  EXPECT_EQ(r.stdout_text, "✓ Resolving " + prov + "...\n" +
                               Pkg("app") + ":v1.1.0 (Configuration)\n"
                               "├── " + Pkg("net") + ":v1.1.0 (Configuration)\n"
                               "│   └── " + prov + ":v1.1.0 (Provider)\n"
                               "└── " + Pkg("db") + ":v1.0.0 (Configuration)\n"
                               "    └── " + prov + ":v1.1.0 (Provider) (*)\n"
                               "\n");
}

TEST_F(DependencyCmdTest, ListIsFlatAndSorted) {
  s_.WriteFile("work/morvane.yaml", DiamondProject());
  auto r = Run({"dependency", "list", "--format", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // The project lists net before db, so this order comes from sorting by package name. The
  // provider is reached along two paths but gets one row.
  EXPECT_EQ(r.stdout_text, R"([{"package":")" + Pkg("db") + R"(","version":"v1.0.0","kind":"Configuration"},)" +
                               R"({"package":")" + Pkg("net") + R"(","version":"v1.1.0","kind":"Configuration"},)" +
                               R"({"package":")" + Pkg("provider-acme") + R"(","version":"v1.1.0","kind":"Provider"}])" +
                               "\n");
}

TEST_F(DependencyCmdTest, ProjectsWithoutDependencies) {
  struct Case {
    std::string name;
    std::string project;
    std::vector<std::string> args;
    std::string want;
  };
  // The last case has an entry with a version but no package: it counts as no dependency and does
  // not fail. In JSON the result is then an empty list, not the sentence that the text format
  // prints.
  const Case cases[] = {
      {"list", Project("platform", ""), {"dependency", "list"}, "No dependencies found.\n"},
      {"tree", Project("platform", ""), {"dependency", "tree"}, "platform\n(no dependencies)\n\n"},
      {"tree as JSON", Project("platform", ""), {"dependency", "tree", "--format", "json"},
       "{\"name\":\"platform\",\"dependencies\":null}\n"},
      {"entries naming nothing", Project("platform", "  dependsOn:\n  - version: v1.0.0\n"),
       {"dependency", "list", "--format", "json"}, "[]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s_.WriteFile("work/morvane.yaml", c.project);
    auto r = Run(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.stdout_text, c.want);
  }
}

// Two processes filling one cold cache at once leave only complete entries.
TEST_F(DependencyCmdTest, TwoProcessesShareOneCache) {
  s_.WriteFile("work/morvane.yaml", DiamondProject());
  // Each thread starts its own process and writes its own result; both are read after the joins,
  // so no lock is needed.
  cmdtest::RunResult a, b;
  std::thread ta([&] { a = Run({"dependency", "list", Pkg("app")}); });
  std::thread tb([&] { b = Run({"dependency", "list", Pkg("app")}); });
  ta.join();
  tb.join();
  ASSERT_EQ(a.exit_code, 0) << a.Describe();
  ASSERT_EQ(b.exit_code, 0) << b.Describe();
  EXPECT_EQ(a.stdout_text, b.stdout_text);

  // The cache is opened here through the library, not the command, so an entry has to load and
  // match the digest recorded at the push. A folder that merely exists would not pass.
  auto cache = xpkg::dep::cache::NewLocal(cache_);
  ASSERT_TRUE(cache);
  for (const auto& [name, version] : std::vector<std::pair<std::string, std::string>>{
           {"app", "v1.1.0"}, {"net", "v1.1.0"}, {"db", "v1.0.0"}, {"provider-acme", "v1.1.0"}}) {
    auto got = (*cache)->Get({.package = Pkg(name), .constraints = version});
    ASSERT_TRUE(got) << name << ": " << got.error().Message();
    EXPECT_EQ(got->Digest(), pushed_.digests.at(name + ":" + version));
  }
  auto left = fs::NewOsFs()->ReadDir(cache_ + "/" + pushed_.host + "/acme");
  ASSERT_TRUE(left);
  // A name with `.tmp-` marks a write that was not finished or not tidied up, by either process.
  for (const auto& e : *left) EXPECT_EQ(e.name.find(".tmp-"), std::string::npos) << e.name;
}

TEST_F(DependencyCmdTest, ParallelAddsOfDifferentPackagesAreAllRecorded) {
  constexpr int kPackages = 16;
  std::vector<xpkg::dep::deptest::Package> many;
  for (int i = 0; i < kPackages; ++i) {
    // Padding to two digits, p00 to p15, keeps the names equally long, so none is a prefix of
    // another. Without it, the plain search of the lock below would find `p1` inside `p10` and
    // miss a lost entry.
    many.push_back({.name = fmt::format("p{:02}", i), .kind = "Provider", .versions = {"v1.0.0"}});
  }
  auto pushed = xpkg::dep::deptest::Push(ctx::Background(), reg_->Host(), many, "many");
  ASSERT_TRUE(pushed) << pushed.error().Message();
  // A file the user wrote, with a comment that must stay.
  const std::string file = "# one project, many providers\n" + Project("platform", "");
  // Each round starts cold: the project file is rewritten, `.qo` is removed, and the cache folder
  // is a new one. The adds therefore also race to create these, not just to update them.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    s_.WriteFile("work/morvane.yaml", file);
    std::filesystem::remove_all(s_.WorkDir() / ".qo");
    const std::string cache = (s_.Root() / fmt::format("cache-{}", round)).string();
    // The vector gets its full size before the threads start, so each thread writes its own
    // element and nothing is moved under them.
    std::vector<cmdtest::RunResult> runs(kPackages);
    std::vector<std::thread> threads;
    for (int i = 0; i < kPackages; ++i) {
      // `i` is captured by value because the loop changes it while the threads run. The rest may
      // be captured by reference, since it outlives the joins.
      threads.emplace_back([&, i] {
        runs[i] = s_.Run({"dependency", "add", pushed->Package(many[i].name) + ":v1.0.0", "--cache-dir=" + cache});
      });
    }
    // All threads are joined before the first ASSERT after them. ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the whole program.
    for (auto& t : threads) t.join();
    for (const auto& r : runs) ASSERT_EQ(r.exit_code, 0) << r.Describe();

    std::string text = s_.ReadFile("work/morvane.yaml").value_or("");
    EXPECT_TRUE(text.starts_with("# one project, many providers\n")) << text;
    std::string lock = s_.ReadFile("work/.qo/.lock.json").value_or("");
    auto local = xpkg::dep::cache::NewLocal(cache);
    ASSERT_TRUE(local);
    for (const auto& p : many) {
      std::string pkg = pushed->Package(p.name);
      // A lost update would show here: if two adds read the same file and both wrote it back, one
      // of the entries would be missing.
      EXPECT_NE(text.find("package: " + pkg + "\n"), std::string::npos) << p.name << " missing from\n" << text;
      EXPECT_NE(lock.find(pkg), std::string::npos) << p.name << " missing from the models' lock\n" << lock;
      auto got = (*local)->Get({.package = pkg, .constraints = "v1.0.0"});
      ASSERT_TRUE(got) << p.name << ": " << got.error().Message();
      EXPECT_EQ(got->Digest(), pushed->digests.at(p.name + ":v1.0.0"));
    }
    // The list is exact, so a lock or temporary file left beside the project file by one of the
    // adds fails the round.
    EXPECT_EQ(s_.List("work"), (std::vector<std::string>{".qo", "morvane.yaml"}));
    for (const auto& name : s_.List(fs::Join(fmt::format("cache-{}", round), pushed->host + "/many"))) {
      EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    }
  }
}

TEST_F(DependencyCmdTest, AKilledAddLeavesNothingTheNextRunKeeps) {
  const std::string tmp = cmdtest::UserTempFolder();
  const std::string org = "cache/" + pushed_.host + "/acme";
  cmdtest::KillSoakOptions o{
      .run = {.args = {"dependency", "add", Pkg("app") + ":v1.1.0", "--cache-dir=" + cache_}},
      .watch = {"tmp", tmp, "work"},
      .watch_temps = {"cache", "work"},
      .keep = {tmp, "work/morvane.yaml", "work/.qo"},
      // Each run starts from the project as written and a cache without
      // entries: what killed runs left beside them stays for the runs to
      // find.
      .reset = [&] {
        for (const auto& name : s_.List(org)) {
          if (name.find('@') != std::string::npos) std::filesystem::remove_all(s_.Root() / org / name);
        }
        s_.WriteFile("work/morvane.yaml", Project("platform", ""));
      }};
  cmdtest::ExpectKillsLeaveNothing(s_, o, "dependency add");
}

TEST_F(DependencyCmdTest, SpinnersShowOnATerminal) {
  s_.WriteFile("work/morvane.yaml", DiamondProject());
  auto r = s_.Run({.args = {"dependency", "list", "--cache-dir=" + cache_}, .tty = true, .columns = 200});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // Spinner frames are drawn over time, so the raw terminal stream is searched for a word and not
  // compared whole. The table is recognised by its `PACKAGE` heading.
  EXPECT_NE(r.raw_tty.find("Resolving"), std::string::npos) << r.raw_tty;
  EXPECT_NE(r.stdout_text.find("PACKAGE"), std::string::npos) << r.stdout_text;
}

// list and tree read the project file as the other project commands do:
// an invalid file is refused with its problems, a misspelt key is named on
// standard error (standard output stays data).
TEST(DependencyProjectFileTest, ProblemsOfTheProjectFileAreNamed) {
  // This head stops before `spec`, so that a case can supply a faulty one; Project() would write a
  // valid repository and schemas.
  const std::string head = "apiVersion: meta.dev.morvane.io/v2alpha1\nkind: Project\nmetadata:\n  name: platform\n";
  struct Case {
    std::string label;
    std::string file;  // empty: none
    int want_status;
    std::string want_stdout;
    std::string want_stderr;
  };
  // A misspelt key is a warning and not an error: the command goes on, sees no dependencies and
  // exits with 0. Problems of validation are gathered into one message, so the second case expects
  // both in a single pair of brackets.
  const std::vector<Case> cases = {
      {"a misspelt dependency list", Project("platform", "  dependOn:\n  - configuration: a.example/x\n"), 0,
       "No dependencies found.\n", "WARNING: unknown field \"spec.dependOn\" in morvane.yaml\n"},
      {"a project file with problems", head + "spec:\n  repository: ''\n  architectures: []\n", 1, "",
       "qo: error: invalid v2alpha1 project file: [repository must not be empty, architectures must not be "
       "empty]\n"},
      {"a project file of another version", "apiVersion: meta.dev.morvane.io/v3\nkind: Project\n", 1, "",
       "qo: error: unsupported project API version: meta.dev.morvane.io/v3\n"},
      {"no project file", "", 1, "",
       "qo: error: this is not a project directory: failed to read project file \"morvane.yaml\": open morvane.yaml: "
       "no such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case gets its own sandbox, so the case without a file cannot find one left by an
    // earlier case. The work folder is made by hand because that case writes nothing that could
    // create it.
    cmdtest::Sandbox s;
    std::filesystem::create_directories(s.WorkDir());
    if (!c.file.empty()) s.WriteFile("work/morvane.yaml", c.file);
    for (const char* command : {"list", "tree"}) {
      SCOPED_TRACE(command);
      auto r = s.Run({"dependency", command, "--cache-dir", (s.Root() / "cache").string()});
      EXPECT_EQ(r.exit_code, c.want_status) << r.Describe();
      EXPECT_EQ(r.stderr_text, c.want_stderr);
      // `tree` prints a different text when there is nothing to show, so standard output is
      // compared for `list` alone; the exit code and standard error must match for both. The
      // string_view is needed since comparing two `char*` would compare addresses.
      if (std::string_view(command) == "list") {
        EXPECT_EQ(r.stdout_text, c.want_stdout);
      }
    }
  }
}

}  // namespace
}  // namespace qo
