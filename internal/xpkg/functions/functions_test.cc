// Choosing a function's builder, and building function images on base
// images served by a real registry (the Go builder with the real toolchain,
// the Python SDK builder in a real Docker engine).
#include "internal/xpkg/functions/functions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/language/language.h"
#include "internal/xpkg/functions/go.h"
#include "internal/xpkg/functions/python_sdk.h"
#include "lib/oci/empty/empty.h"
#include "lib/oci/layer/layer.h"
#include "lib/oci/mutate/mutate.h"
#include "lib/oci/name/name.h"
#include "lib/oci/remote/remote.h"
#include "lib/oci/v1/io.h"
#include "lib/proc/proc.h"
#include "lib/tar/tar.h"
#include "testing/dockerd/dockerd.h"
#include "testing/httptest/server.h"
#include "testing/peer/peer.h"
#include "testing/registry/registry.h"

namespace qo::xpkg::functions {
namespace {

namespace stdfs = std::filesystem;
ctx::Ctx Bg() { return ctx::Background(); }

// Builds an in-memory file tree from path and content. A path ending in "/" becomes an empty
// folder, which is how "fn/function/" stands for a marker folder without a file in it; every other
// path becomes a file whose parent folders are made first.
fs::FsPtr Tree(const std::map<std::string, std::string>& files) {
  auto f = fs::NewMemMapFs();
  for (const auto& [path, content] : files) {
    if (path.ends_with("/")) {
      EXPECT_TRUE(f->MkdirAll(path, 0755));
      continue;
    }
    auto slash = path.rfind('/');
    // Top-level names such as "kcl.mod" have no parent to make. Without this check, substr(0,
    // npos) would return the whole name and a folder would be created where the file has to go.
    if (slash != std::string::npos) {
      EXPECT_TRUE(f->MkdirAll(path.substr(0, slash), 0755));
    }
    EXPECT_TRUE(fs::WriteFile(*f, path, content, 0644));
  }
  return f;
}

TEST(IdentifyTest, PicksTheBuilderByMarkerFiles) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string fn_path;
    std::string want;  // builder name, or the error
  };
  // The cases with two markers pin the precedence: main.py wins over go.mod, and pyproject.toml
  // with a function folder wins over main.py. Reordering the checks behind Identify breaks these
  // first.
  const Case cases[] = {
      {"python before go", {{"fn/main.py", ""}, {"fn/go.mod", ""}}, "fn", "python"},
      {"python sdk first", {{"fn/pyproject.toml", ""}, {"fn/function/", ""}, {"fn/main.py", ""}}, "fn", "python-sdk"},
      {"pyproject without function folder falls through",
       {{"fn/pyproject.toml", ""}, {"fn/kcl.mod", ""}}, "fn", "kcl"},
      {"go", {{"fn/go.mod", ""}, {"fn/main.go", ""}}, "fn", "go"},
      {"templates only", {{"fn/fn.gotmpl", ""}, {"fn/lib/helpers.tmpl", ""}}, "fn", "go-templating"},
      {"a README spoils templates", {{"fn/fn.gotmpl", ""}, {"fn/README.md", ""}}, "fn", "no suitable builder found"},
      {"empty folder", {{"fn/", ""}}, "fn", "no suitable builder found"},
      {"project itself with /", {{"kcl.mod", ""}}, "/", "kcl"},
      {"project itself with empty path", {{"main.py", ""}}, "", "python"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Identify(Tree(c.files), c.fn_path, {});
    // One `want` column serves both outcomes. When Identify fails although a builder name was
    // expected, the error text is compared with that name, so the failure output shows why no
    // builder was chosen.
    if (b) {
      EXPECT_EQ((*b)->Name(), c.want);
    } else {
      EXPECT_EQ(b.error().Message(), c.want);
    }
  }
}

// path → (content, uid) of a layer's files.
std::map<std::string, std::pair<std::string, int64_t>> LayerFiles(const v1::Layer& l) {
  // Reads the whole uncompressed layer into memory and walks its tar entries. Keys are the entry
  // names exactly as stored, so callers must know whether a layer writes a leading slash: the KCL
  // code layer has "/src/main.k", the base layers have "usr/bin/runtime". A name that occurs twice
  // keeps its last entry.
  std::map<std::string, std::pair<std::string, int64_t>> out;
  auto src = l.Uncompressed(Bg());
  EXPECT_TRUE(src);
  auto data = v1::ReadAll(**src);
  EXPECT_TRUE(data);
  tar::StringSource in(*data);
  tar::Reader r(in);
  while (true) {
    auto h = r.Next();
    EXPECT_TRUE(h);
    // Both a read error and the end of the archive stop the loop; the expectation above has
    // already recorded the error case.
    if (!h || !*h) break;
    auto body = r.ReadAll();
    EXPECT_TRUE(body);
    out[(*h)->name] = {*body, (*h)->uid};
  }
  return out;
}

// path → content of a layer's files.
std::map<std::string, std::string> LayerContents(const v1::Layer& l) {
  std::map<std::string, std::string> out;
  for (auto& [path, file] : LayerFiles(l)) out[path] = file.first;
  return out;
}

// Base images in a real registry, reached through image configurations
// that point the toolchain table's references at it.
class FunctionBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QO_REQUIRE_REGISTRY(reg, {});
    reg_ = std::move(reg);
    project::v2alpha1::ImageConfig cfg;
    // The prefix is swapped and the rest of the reference is kept, so
    // xpkg.morvane.io/morvane/function-kcl-base:TAG is pulled from
    // HOST/morvane/function-kcl-base:TAG. A test therefore has to push its base under the same
    // name and tag as the toolchain table uses.
    cfg.match_images.push_back({.type = "Prefix", .prefix = "xpkg.morvane.io/morvane"});
    cfg.rewrite_image.prefix = reg_->Host() + "/morvane";
    settings_.image_configs.push_back(cfg);
  }

  // A layer holding one file.
  static v1::LayerPtr FileLayer(const std::string& path, const std::string& content) {
    auto l = oci::layer::FromEntries({{.path = path, .content = content}});
    EXPECT_TRUE(l) << l.error().Message();
    return *l;
  }

  // An image for linux/`config_arch` with a package layer, an examples
  // layer and two runtime layers, as a function base that is itself a
  // package image.
  static v1::ImagePtr PackagedBase(const std::string& config_arch) {
    // The two annotated layers play the package part that a layered builder must drop; the two
    // without annotations must survive. The architecture is written into the runtime file too, so
    // a test can tell from the content which base an image was built on.
    auto img = oci::mutate::Append(
        oci::empty::Image(),
        {{.layer = FileLayer("package.yaml", "kind: Function\n"), .annotations = {{"io.crossplane.xpkg", "base"}}},
         {.layer = FileLayer(".up/examples/x.yaml", "x\n"), .annotations = {{"io.crossplane.xpkg", "morvane"}}},
         {.layer = FileLayer("usr/bin/runtime", "runtime-" + config_arch)},
         {.layer = FileLayer("etc/runtime.conf", "conf")}});
    // The architecture in the configuration is set independently of the platform that PushIndex
    // writes into the index. That lets a test push a base whose two statements disagree.
    auto with = oci::mutate::Config(Bg(), img, [&](v1::ConfigFile& c) {
      c.SetArchitecture(config_arch);
      c.SetOS("linux");
      c.SetEnv({"PATH=/usr/bin"});
      c.SetEntrypoint({"/usr/bin/runtime"});
    });
    EXPECT_TRUE(with);
    return *with;
  }

  // Pushes an index of linux images (platform → image) under `ref`.
  void PushIndex(const std::string& ref, const std::vector<std::pair<std::string, v1::ImagePtr>>& images) {
    std::vector<oci::mutate::IndexAddendum> adds;
    for (const auto& [arch, img] : images) {
      // The platform comes from the pair's first member, not from the image's own configuration.
      // The assertions below leave only this helper when they fail; the calling test carries on.
      adds.push_back({.image = img, .platform = v1::Platform{.architecture = arch, .os = "linux"}});
    }
    auto idx = oci::mutate::AppendManifests(oci::empty::Index(), adds);
    auto r = name::ParseReference(ref);
    ASSERT_TRUE(r) << r.error().Message();
    auto st = remote::WriteIndex(Bg(), *r, *idx);
    ASSERT_TRUE(st) << st.error().Message();
  }

  std::unique_ptr<registry::Registry> reg_;
  // Tests that need other settings change this before they call Identify, since that is where the
  // builder receives them.
  BuilderSettings settings_;
};


TEST_F(FunctionBuildTest, KCLImagesKeepRuntimeLayersAndAddCodeAndSourceSettings) {
  // The tag has to equal the one in the toolchain table. When the table moves to another KCL base,
  // this reference must move with it or the pull finds nothing.
  PushIndex(reg_->Host() + "/morvane/function-kcl-base:v0.12.3-qo.1",
            {{"amd64", PackagedBase("amd64")}, {"arm64", PackagedBase("arm64")}});
  auto fn = Tree({{"kcl.mod", "[package]\n"}, {"main.k", "items = []\n"}});
  auto b = Identify(fn, "", settings_);
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_EQ((*b)->Name(), "kcl");
  auto images = (*b)->Build(Bg(), fn, {"amd64", "arm64"}, "");
  ASSERT_TRUE(images) << images.error().Message();
  ASSERT_EQ(images->size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    std::string arch = i == 0 ? "amd64" : "arm64";
    SCOPED_TRACE(arch);
    const auto& img = (*images)[i];
    auto cfg = img->ConfigFile(Bg());
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->Architecture(), arch);
    // The base's own variables stay in front and the added ones follow in name order, F before K.
    // The comparison is exact, so a lost PATH or another order fails.
    EXPECT_EQ(cfg->Env(), (std::vector<std::string>{"PATH=/usr/bin", "FUNCTION_KCL_DEFAULT_SOURCE=/src",
                                                     "KCL_PKG_PATH=/src"}));
    EXPECT_EQ(cfg->Entrypoint(), std::vector<std::string>{"/usr/bin/runtime"});
    auto layers = img->Layers(Bg());
    ASSERT_TRUE(layers);
    // Four base layers minus the two annotated package layers leaves two, and the function's code
    // adds one. Index 0 is the runtime, 1 its configuration file and 2 the code.
    ASSERT_EQ(layers->size(), 3u);
    EXPECT_EQ(LayerFiles(*(*layers)[0])["usr/bin/runtime"].first, "runtime-" + arch);
    auto code = LayerFiles(*(*layers)[2]);
    ASSERT_TRUE(code.count("/src/main.k")) << code.size();
    EXPECT_EQ(code["/src/main.k"].first, "items = []\n");
    // The function's files belong to user 2000 inside the image, whatever the source file system
    // says about their owner.
    EXPECT_EQ(code["/src/main.k"].second, 2000);
  }
  // The same inputs give the same images.
  auto again = (*b)->Build(Bg(), fn, {"amd64", "arm64"}, "");
  ASSERT_TRUE(again) << again.error().Message();
  for (size_t i = 0; i < 2; ++i) {
    // A digest covers the manifest, and through it the configuration and every layer. A build time
    // or an unstable file order in any of them would make the two digests differ.
    auto d1 = (*images)[i]->Digest(Bg());
    auto d2 = (*again)[i]->Digest(Bg());
    ASSERT_TRUE(d1 && d2);
    EXPECT_EQ(d1->String(), d2->String());
  }
}

TEST_F(FunctionBuildTest, ABaseBuiltForAnotherArchitectureIsRefused) {
  // The arm64 entry's configuration says amd64.
  PushIndex(reg_->Host() + "/morvane/function-go-templating-base:v0.9.0-13-gd1fa2e3",
            {{"amd64", PackagedBase("amd64")}, {"arm64", PackagedBase("amd64")}});
  auto fn = Tree({{"fn.gotmpl", "{{ . }}"}});
  auto b = Identify(fn, "", settings_);
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_EQ((*b)->Name(), "go-templating");
  auto images = (*b)->Build(Bg(), fn, {"amd64", "arm64"}, "");
  // One unusable architecture fails the whole build: no partial list comes back, although the
  // amd64 base is fine.
  ASSERT_FALSE(images);
  EXPECT_EQ(images.error().Message(),
            "failed to fetch go-templating base image: image not available for architecture \"arm64\"");
  // Building amd64 alone works, which shows that the refusal above came from the arm64 entry and
  // not from the function or the registry.
  auto amd = (*b)->Build(Bg(), fn, {"amd64"}, "");
  ASSERT_TRUE(amd) << amd.error().Message();
  auto cfg = (*amd)[0]->ConfigFile(Bg());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Env().back(), "FUNCTION_GO_TEMPLATING_DEFAULT_SOURCE=/src");
}

TEST_F(FunctionBuildTest, LinksAreFollowedInsideTheProjectOnly) {
  PushIndex(reg_->Host() + "/morvane/function-kcl-base:v0.12.3-qo.1", {{"amd64", PackagedBase("amd64")}});
  peer::TempDir project("qo-fn-links");
  stdfs::create_directories(project / ".qo/kcl/models");
  stdfs::create_directories(project / "functions/fn");
  std::ofstream(project / ".qo/kcl/models/m.k") << "schema M:\n  a: str\n";
  std::ofstream(project / "functions/fn/kcl.mod") << "[package]\n";
  // The target is relative to the link's folder: from functions/fn, two steps up is the project,
  // then .qo/kcl/models. It lies outside the function folder but inside the project. The test
  // works on a real disk because links are resolved there.
  stdfs::create_symlink("../../.qo/kcl/models", project / "functions/fn/model");
  // Must be set before Identify. With an empty project folder the limit would be functions/fn
  // itself, and the model link would count as leaving it.
  settings_.project_dir = project.str();
  auto project_fs = fs::NewBasePathFs(fs::NewOsFs(), project.str());
  auto b = Identify(project_fs, "functions/fn", settings_);
  ASSERT_TRUE(b) << b.error().Message();
  auto fn_fs = fs::NewBasePathFs(fs::NewOsFs(), (project / "functions/fn").string());
  auto images = (*b)->Build(Bg(), fn_fs, {"amd64"}, (project / "functions/fn").string());
  ASSERT_TRUE(images) << images.error().Message();
  auto layers = (*images)[0]->Layers(Bg());
  ASSERT_TRUE(layers);
  auto code = LayerFiles(*layers->back());
  // The linked folder's file is stored as ordinary content under the link's own name, so the image
  // does not depend on a target that exists only in the project.
  EXPECT_EQ(code["/src/model/m.k"].first, "schema M:\n  a: str\n");

  // A link that leaves the project is refused, naming it.
  peer::TempDir outside("qo-fn-outside");
  stdfs::create_symlink(outside.str(), project / "functions/fn/escape");
  // The same builder is used again, so the new link has to be noticed during Build, not during
  // Identify.
  auto refused = (*b)->Build(Bg(), fn_fs, {"amd64"}, (project / "functions/fn").string());
  ASSERT_FALSE(refused);
  // The outside folder's name does not contain "escape", so a match can only come from the link's
  // name.
  EXPECT_NE(refused.error().Message().find("escape"), std::string::npos) << refused.error().Message();
}

TEST_F(FunctionBuildTest, GoFunctionsAreCompiledForEachArchitecture) {
  QO_REQUIRE_PEER(go, "go");
  // The table names the Go base by digest, so the test rewrites the whole
  // reference.
  PushIndex(reg_->Host() + "/morvane/go-base:v1",
            {{"amd64", PackagedBase("amd64")}, {"arm64", PackagedBase("arm64")}});
  auto table = language::Image("go", language::kBaseImage);
  ASSERT_TRUE(table);
  project::v2alpha1::ImageConfig whole;
  // The prefix is the complete table reference, digest included, so the rewrite leaves nothing of
  // it and yields exactly HOST/morvane/go-base:v1. It goes in front of the fixture's broader rule
  // to take precedence over it.
  whole.match_images.push_back({.type = "Prefix", .prefix = *table});
  whole.rewrite_image.prefix = reg_->Host() + "/morvane/go-base:v1";
  settings_.image_configs.insert(settings_.image_configs.begin(), whole);

  peer::TempDir dir("qo-fn-go");
  std::ofstream(dir / "go.mod") << "module example.com/fn\n\ngo 1.19\n";
  std::ofstream(dir / "main.go") << "package main\n\nimport \"fmt\"\n\nfunc main() { fmt.Println(\"hello from fn\") }\n";
  // The module imports only the standard library, so tidy and build need no downloads. With the
  // proxy off, an unexpected dependency fails at once instead of reaching the network.
  peer::ScopedEnv proxy("GOPROXY", "off");
  auto fn_fs = fs::NewBasePathFs(fs::NewOsFs(), dir.str());
  auto b = Identify(fn_fs, "", settings_);
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_EQ((*b)->Name(), "go");
  auto images = (*b)->Build(Bg(), fn_fs, {"amd64", "arm64"}, dir.str());
  ASSERT_TRUE(images) << images.error().Message();
  ASSERT_EQ(images->size(), 2u);
  std::string amd64_program;
  for (size_t i = 0; i < 2; ++i) {
    auto cfg = (*images)[i]->ConfigFile(Bg());
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->Architecture(), i == 0 ? "amd64" : "arm64");
    EXPECT_EQ(cfg->Entrypoint(), std::vector<std::string>{std::string("/") + kGoFunctionPath});
    auto layers = (*images)[i]->Layers(Bg());
    ASSERT_TRUE(layers);
    // Unlike the KCL images, which end up with three layers, a Go image keeps the annotated
    // package layers of its base.
    ASSERT_EQ(layers->size(), 5u);  // the base's four layers and the program
    auto files = LayerFiles(*layers->back());
    ASSERT_TRUE(files.count(kGoFunctionPath));
    // Only the amd64 program is kept, because it is run below and the test host is taken to be
    // amd64. The arm64 one is checked for its presence alone.
    if (i == 0) amd64_program = files[kGoFunctionPath].first;
  }
  // The amd64 program taken out of its layer runs here.
  std::string exe = (dir / "extracted").string();
  // The temporary stream closes the file at the end of this statement. That matters because Linux
  // refuses to execute a file that is still open for writing.
  std::ofstream(exe, std::ios::binary) << amd64_program;
  ::chmod(exe.c_str(), 0755);
  auto out = proc::Output(Bg(), {.args = {exe}});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "hello from fn\n");

  // Two builds of the same inputs give the same images.
  auto again = (*b)->Build(Bg(), fn_fs, {"amd64", "arm64"}, dir.str());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*images)[0]->Digest(Bg())->String(), (*again)[0]->Digest(Bg())->String());
}

TEST_F(FunctionBuildTest, GoFailuresNameTheirStep) {
  peer::TempDir dir("qo-fn-go-fail");
  std::ofstream(dir / "go.mod") << "module example.com/fn\n\ngo 1.19\n";
  auto fn_fs = fs::NewBasePathFs(fs::NewOsFs(), dir.str());
  auto b = Identify(fn_fs, "", settings_);
  ASSERT_TRUE(b) << b.error().Message();
  {
    // This half needs no Go toolchain, so it comes before the requirement below. The block limits
    // the changed PATH to this one build; the rest of the test needs the real one.
    peer::ScopedEnv no_go("PATH", "/nonexistent");
    auto images = (*b)->Build(Bg(), fn_fs, {"amd64"}, dir.str());
    ASSERT_FALSE(images);
    // With no go program to start there is no output to quote, which leaves the part between the
    // two colons empty. Only the start of the message is compared, since the system's reason
    // follows it.
    EXPECT_EQ(images.error().Message().rfind("failed to run go mod tidy: : ", 0), 0u) << images.error().Message();
  }
  QO_REQUIRE_PEER(go, "go");
  peer::ScopedEnv proxy("GOPROXY", "off");
  // The table's Go base is not in the test registry.
  std::ofstream(dir / "main.go") << "package main\n\nfunc main() {}\n";
  // The module now tidies without downloads, so the failure moves on to the next step and carries
  // that step's prefix.
  auto images = (*b)->Build(Bg(), fn_fs, {"amd64"}, dir.str());
  ASSERT_FALSE(images);
  EXPECT_EQ(images.error().Message().rfind("failed to build function: ", 0), 0u) << images.error().Message();
}

// True while a process runs in `dir` (its working folder).
bool ProcessIn(const std::string& dir) {
  // Looks at the working folder of every process through /proc, so it works on Linux only. The
  // comparison is exact: `dir` must be the resolved absolute path, and a process in a subfolder
  // does not count.
  for (const auto& e : stdfs::directory_iterator("/proc")) {
    std::error_code ec;
    auto cwd = stdfs::read_symlink(e.path() / "cwd", ec);
    // Entries that are not processes, processes that have just ended and those of other users give
    // an error here and are skipped.
    if (!ec && cwd == dir) return true;
  }
  return false;
}

TEST_F(FunctionBuildTest, CancellingAGoBuildEndsTheToolchain) {
  QO_REQUIRE_PEER(go, "go");
  // A module proxy that holds every request until the test ends: the
  // toolchain is busy with it when the build is cancelled.
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by `mu`. `asked` tells the test that the toolchain has reached the
  // proxy; `released` tells the held handlers to answer.
  bool asked = false, released = false;
  httptest::Server proxy;
  proxy.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    asked = true;
    cv.notify_all();
    // Waiting gives up the lock, so further requests can enter the handler and the test thread can
    // read `asked` and later set `released`.
    cv.wait(lock, [&] { return released; });
    res.status = 404;
  });
  ASSERT_TRUE(proxy.Start());
  peer::TempDir dir("qo-fn-go-cancel");
  std::ofstream(dir / "go.mod") << "module example.com/fn\n\ngo 1.19\n";
  // The import is missing from go.mod, which forces the toolchain to ask the proxy for it.
  std::ofstream(dir / "main.go") << "package main\n\nimport _ \"example.com/dep\"\n\nfunc main() {}\n";
  peer::ScopedEnv goproxy("GOPROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
  peer::ScopedEnv sumdb("GOSUMDB", "off");
  // A fresh module cache leaves no stored answer that would let the toolchain skip the proxy.
  peer::ScopedEnv modcache("GOMODCACHE", (dir / ".modcache").string());
  auto fn_fs = fs::NewBasePathFs(fs::NewOsFs(), dir.str());
  auto b = Identify(fn_fs, "", settings_);
  ASSERT_TRUE(b) << b.error().Message();
  auto [cctx, cancel] = ctx::WithCancel(Bg());
  std::optional<Result<std::vector<v1::ImagePtr>>> result;
  std::thread build([&, cctx = cctx] { result = (*b)->Build(cctx, fn_fs, {"amd64"}, dir.str()); });
  {
    std::unique_lock lock(mu);
    // Cancelling before this point could hit a build that has not started a process yet, and the
    // check for leftovers would then prove nothing.
    cv.wait(lock, [&] { return asked; });
  }
  EXPECT_TRUE(ProcessIn(dir.str()));
  cancel();
  build.join();
  // Checked after Build has returned but before the proxy answers. Once released, the 404 would
  // make a leftover toolchain exit by itself and hide the problem.
  bool left = ProcessIn(dir.str());
  {
    std::lock_guard lock(mu);
    // Done before the assertions, which may return early: a handler still waiting would block the
    // server's shutdown.
    released = true;
    cv.notify_all();
  }
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_TRUE(Is(result->error(), ctx::Canceled())) << result->error().Message();
  EXPECT_FALSE(left) << "a Go toolchain process outlived the cancelled build";
}

// Stand-ins for the build image's tools: hatch writes a wheel, python3's
// venv makes a pip that records its arguments into the environment it
// fills, next to a program bin/function.
constexpr const char* kHatch = R"SH(#!/bin/sh
echo "hatch $*" >> /calls
if [ -e slow ]; then sleep 600; fi
mkdir -p /whl
echo "wheel of $(pwd)" > /whl/function-0.1.0-py3-none-any.whl
)SH";
// Called as "python3 -m venv /fn_x86_64", so the third argument is the environment folder. The
// quoted 'PIP' marker keeps $a and $target unexpanded until the written pip itself runs. That pip
// copies /calls and the models listing into its target, the only place where the test can see them
// once the container is gone.
constexpr const char* kPython3 = R"SH(#!/bin/sh
echo "python3 $*" >> /calls
venv="$3"
mkdir -p "$venv/bin"
cat > "$venv/bin/pip" <<'PIP'
#!/bin/sh
for a in "$@"; do case "$a" in --target=*) target="${a#--target=}" ;; esac; done
mkdir -p "$target/bin"
echo "pip $*" > "$target/pip-args"
cat /calls > "$target/calls"
ls /.qo/python > "$target/models" 2>/dev/null || true
echo '#!/bin/sh' > "$target/bin/function"
PIP
chmod +x "$venv/bin/pip"
)SH";

TEST(PythonSDKBuilderTest, BuildsOneEnvironmentPerArchitectureInTheEngine) {
  QO_REQUIRE_DOCKERD(daemon);
  QO_REQUIRE_REGISTRY(reg, {});
  auto busybox = daemon->Busybox(Bg());
  ASSERT_TRUE(busybox) << busybox.error().Message();
  peer::ScopedEnv host("DOCKER_HOST", daemon->Host());
  // An empty configuration folder and no selected context keep the developer's own Docker settings
  // and credentials out, so DOCKER_HOST alone decides which engine is used.
  peer::TempDir docker_config("qo-pysdk-docker-config");
  peer::ScopedEnv config("DOCKER_CONFIG", docker_config.str());
  peer::ScopedEnv no_context("DOCKER_CONTEXT", std::nullopt);

  // The build image: busybox with the stand-in tools, under the name the
  // image configuration rewrites the table's reference to.
  project::v2alpha1::ImageConfig cfg;
  cfg.match_images.push_back({.type = "Prefix", .prefix = "xpkg.morvane.io/morvane"});
  cfg.rewrite_image.prefix = reg->Host() + "/morvane";
  BuilderSettings settings{.image_configs = {cfg}};
  auto build_ref = language::Image(language::kPythonSDK, language::kBuildImage);
  ASSERT_TRUE(build_ref);
  // Applies the same rewrite by hand: the known prefix is cut off by its length and the remaining
  // name and tag are put behind the test registry's host.
  std::string build_image = reg->Host() + "/morvane" + build_ref->substr(std::string("xpkg.morvane.io/morvane").size());
  peer::TempDir ctxdir("qo-pysdk-image");
  std::ofstream(ctxdir / "hatch") << kHatch;
  std::ofstream(ctxdir / "python3") << kPython3;
  std::ofstream(ctxdir / "Dockerfile") << "FROM " << *busybox
                                       << "\nCOPY hatch /build/bin/hatch\nCOPY python3 /bin/python3\n"
                                          "RUN chmod +x /build/bin/hatch /bin/python3\n";
  // The image is built in the engine and not pushed, so the builder has to use the engine's copy
  // under this name; the registry could not supply it.
  proc::Command docker_build{.args = {daemon->DockerCommand(), "build", "-q", "-t", build_image, ctxdir.str()}};
  docker_build.extra_env = daemon->Env();
  docker_build.extra_env.push_back("DOCKER_BUILDKIT=0");
  auto built_image = proc::Output(Bg(), docker_build);
  ASSERT_TRUE(built_image) << built_image.error().Message();

  // The runtime image, for both architectures, in the registry.
  std::vector<oci::mutate::IndexAddendum> adds;
  for (std::string arch : {"amd64", "arm64"}) {
    auto l = oci::layer::FromEntries({{.path = "usr/bin/python3.13", .content = "python-" + arch}});
    ASSERT_TRUE(l);
    auto img = oci::mutate::Config(Bg(), oci::mutate::AppendLayers(oci::empty::Image(), {*l}), [&](v1::ConfigFile& c) {
      c.SetArchitecture(arch);
      c.SetOS("linux");
      // Set so that the check for an empty command further down proves the builder clears what the
      // base brings.
      c.SetCmd({"python3"});
    });
    ASSERT_TRUE(img);
    adds.push_back({.image = *img, .platform = v1::Platform{.architecture = arch, .os = "linux"}});
  }
  auto runtime_ref = language::Image(language::kPythonSDK, language::kRuntimeImage);
  ASSERT_TRUE(runtime_ref);
  auto pushed = name::ParseReference(reg->Host() + "/morvane" +
                                     runtime_ref->substr(std::string("xpkg.morvane.io/morvane").size()));
  ASSERT_TRUE(pushed);
  ASSERT_TRUE(remote::WriteIndex(Bg(), *pushed, *oci::mutate::AppendManifests(oci::empty::Index(), adds)));

  // A project with a Python SDK function and generated models.
  auto project = fs::NewMemMapFs();
  ASSERT_TRUE(project->MkdirAll("functions/fn/function", 0755));
  ASSERT_TRUE(project->MkdirAll("functions/fn/.venv/lib", 0755));
  ASSERT_TRUE(project->MkdirAll(".qo/python/models", 0755));
  ASSERT_TRUE(fs::WriteFile(*project, "functions/fn/pyproject.toml", "[project]\nname = \"function\"\n", 0644));
  ASSERT_TRUE(fs::WriteFile(*project, "functions/fn/function/fn.py", "def run(): pass\n", 0644));
  ASSERT_TRUE(fs::WriteFile(*project, "functions/fn/.venv/lib/big", "local environment", 0644));
  ASSERT_TRUE(fs::WriteFile(*project, ".qo/python/pyproject.toml", "[project]\nname = \"models\"\n", 0644));
  auto b = Identify(project, "functions/fn", settings);
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_EQ((*b)->Name(), "python-sdk");
  // The function's files and the models come from the project file system given to Identify, so
  // this builder gets by with a null function file system and no folder on disk.
  auto images = (*b)->Build(Bg(), nullptr, {"amd64", "arm64"}, "");
  ASSERT_TRUE(images) << images.error().Message();
  ASSERT_EQ(images->size(), 2u);
  const char* py[] = {"x86_64", "aarch64"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(py[i]);
    auto cfg_file = (*images)[i]->ConfigFile(Bg());
    ASSERT_TRUE(cfg_file);
    std::string site = std::string("/fn_") + py[i] + "/lib/python3.13/site-packages";
    EXPECT_EQ(cfg_file->Entrypoint(), std::vector<std::string>{site + "/bin/function"});
    EXPECT_TRUE(cfg_file->Cmd().empty());
    EXPECT_EQ(cfg_file->User(), "nonroot:nonroot");
    EXPECT_EQ(cfg_file->WorkingDir(), "/");
    EXPECT_EQ(cfg_file->ExposedPorts(), std::vector<std::string>{"9443/tcp"});
    auto layers = (*images)[i]->Layers(Bg());
    ASSERT_TRUE(layers);
    // One layer from the runtime base and one holding the whole environment of that architecture.
    ASSERT_EQ(layers->size(), 2u);
    auto files = LayerContents(*layers->back());
    // Tar names carry no leading slash here, while the entrypoint path in `site` does.
    std::string prefix = std::string("fn_") + py[i] + "/lib/python3.13/site-packages/";
    EXPECT_EQ(files[prefix + "pip-args"],
              std::string("pip install --platform=manylinux2014_") + py[i] +
                  " --only-binary=:all: --target=/fn_" + py[i] +
                  "/lib/python3.13/site-packages /whl/function-0.1.0-py3-none-any.whl\n");
    // Both architectures' logs start with the same two lines: the wheel is built once, then the
    // first environment is made for x86_64. Finding these lines in the aarch64 layer shows that
    // one container served both.
    EXPECT_EQ(files[prefix + "calls"].rfind("hatch build -t wheel /whl\npython3 -m venv /fn_x86_64\n", 0), 0u)
        << files[prefix + "calls"];
    EXPECT_EQ(files[prefix + "models"], "models\npyproject.toml\n");
  }
  // The build container is gone.
  auto left = daemon->ContainerIDs(Bg());
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());

  // Cancelling a build ends its container.
  ASSERT_TRUE(fs::WriteFile(*project, "functions/fn/slow", "", 0644));
  auto [cctx, cancel] = ctx::WithCancel(Bg());
  std::thread canceller([&, cctx = cctx] {
    // Waits for a container to appear, at most 3000 rounds of 10 ms, about 30 seconds, and then
    // cancels in any case so that the build cannot hang on.
    for (int i = 0; i < 3000 && !cctx.Done(); ++i) {
      auto ids = daemon->ContainerIDs(Bg());
      if (ids && !ids->empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel();
  });
  auto cancelled = (*b)->Build(cctx, nullptr, {"amd64"}, "");
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ctx::Canceled())) << cancelled.error().Message();
  left = daemon->ContainerIDs(Bg());
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());

  // The "slow" file is still in place, so this returns quickly only because the architecture is
  // rejected before hatch runs.
  auto bad = (*b)->Build(Bg(), nullptr, {"riscv64"}, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unable to determine python architecture for architecture riscv64");
  EXPECT_TRUE(daemon->Reset(Bg()));
}

}  // namespace
}  // namespace qo::xpkg::functions
