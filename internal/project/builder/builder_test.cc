#include "internal/project/builder/builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <set>

#include "internal/dependency/models/models.h"
#include "internal/project/builder/internal.h"
#include "internal/xpkg/dep/deptest/graph.h"
#include "internal/xpkg/index.h"
#include "lib/fs/fs.h"
#include "lib/json/record.h"
#include "lib/oci/empty/empty.h"
#include "lib/oci/layer/layer.h"
#include "lib/oci/mutate/mutate.h"
#include "lib/oci/tarball/tarball.h"
#include "lib/tar/gzip.h"
#include "lib/tar/tar.h"
#include "lib/yaml/reader.h"
#include "lib/yaml/writer.h"
#include "testing/matchers/matchers.h"
#include "testing/peer/peer.h"
#include "testing/projecttest/projecttest.h"
#include "testing/registry/registry.h"

namespace qo::project::builder {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The expected tags, function packages and dependency entries are all derived from this value, for
// example "xpkg.example.io/acme/demo_fn-dir:amd64".
constexpr std::string_view kRepo = "xpkg.example.io/acme/demo";

// ---------------------------------------------------------------------------
// Helpers.

Status Put(fs::Fs& fsys, std::string_view path, std::string_view data) {
  // Parent folders are made first, so callers can write files in any order without preparing the
  // tree.
  QO_TRY(fsys.MkdirAll(fs::Dir(path), 0755));
  return fs::WriteFile(fsys, path, data, 0644);
}

// A runtime image for `arch` with one small layer; equal arguments give equal digests.
v1::ImagePtr RuntimeImage(const std::string& arch, const std::string& content) {
  // The architecture is part of the file's content, so the images of one function differ in their
  // layer as well as in their config: content "tarball" for amd64 gives "tarball-amd64".
  auto l = oci::layer::FromEntries({{.path = "bin/function", .content = content + "-" + arch, .mode = 0755}});
  EXPECT_TRUE(l) << l.error().Message();
  v1::ImagePtr img = oci::mutate::AppendLayers(oci::empty::Image(), {*l});
  // The architecture must also be in the image config, because loading a runtime tarball compares
  // it with the architecture that was asked for.
  auto out = oci::mutate::Platform(ctx::Background(), img, {.architecture = arch, .os = "linux"});
  EXPECT_TRUE(out) << out.error().Message();
  return *out;
}

// Every file of the image's flattened file system.
std::map<std::string, std::string> ImageFiles(const v1::ImagePtr& img) {
  // The layers are merged into one tar stream held in memory, which is then read back entry by
  // entry.
  tar::StringSink sink;
  auto st = oci::mutate::Extract(ctx::Background(), *img, sink);
  EXPECT_TRUE(st) << st.error().Message();
  std::map<std::string, std::string> files;
  tar::StringSource src(sink.data());
  tar::Reader r(src);
  // Ends at a header that is none, the end of the archive, or at a read error, which the
  // expectation has then already recorded.
  for (;;) {
    auto h = r.Next();
    EXPECT_TRUE(h) << h.error().Message();
    if (!h || !*h) break;
    // Both '0' and the zero byte mark a regular file in tar; folders, links and other entries are
    // passed over.
    if ((*h)->typeflag != '0' && (*h)->typeflag != '\0') continue;
    auto body = r.ReadAll();
    EXPECT_TRUE(body);
    if (body) files[(*h)->name] = *body;
  }
  return files;
}

// A config that can't be read is recorded as a failure and yields an empty map, so the calling
// test goes on and reports its other checks too.
std::map<std::string, std::string> Labels(const v1::ImagePtr& img) {
  auto cfg = img->ConfigFile(ctx::Background());
  EXPECT_TRUE(cfg);
  return cfg ? cfg->Labels() : std::map<std::string, std::string>{};
}

// The layer roles named by the image's labels, in no order.
std::multiset<std::string> Roles(const v1::ImagePtr& img) {
  // A multiset keeps repeats, so two layers with the same role would show up in a comparison.
  std::multiset<std::string> roles;
  for (const auto& [k, v] : Labels(img)) {
    // The role is the label's value; the rest of the key after the prefix is dropped, so tests
    // don't depend on it.
    if (k.starts_with("io.crossplane.xpkg:")) roles.insert(v);
  }
  return roles;
}

// The documents of package.yaml as JSON.
std::vector<nlohmann::json> PackageDocs(const v1::ImagePtr& img) {
  // Indexing the map gives empty text when the image has no package.yaml, instead of throwing.
  auto files = ImageFiles(img);
  auto docs = yaml::YAMLStreamToJSON(files["package.yaml"]);
  EXPECT_TRUE(docs) << docs.error().Message();
  std::vector<nlohmann::json> out;
  if (docs) {
    for (auto& d : *docs) {
      // Empty documents, such as one left by a stray separator, are dropped so that they don't
      // count in the document totals the tests check.
      if (!d.is_null()) out.push_back(std::move(d));
    }
  }
  return out;
}

// A failure returns an empty string, but it has been recorded by then, so two failed digests that
// compare equal still fail the test.
std::string Digest(const v1::ImagePtr& img) {
  auto d = img->Digest(ctx::Background());
  EXPECT_TRUE(d) << d.error().Message();
  return d ? d->String() : "";
}

// A function image builder that makes RuntimeImage for each architecture,
// optionally waiting on a hook first.
class FakeFunctionBuilder : public xpkg::functions::Builder {
 public:
  // The content ends up in "bin/function" of the images, which lets a test tell which builder made
  // an image. An empty hook is skipped.
  explicit FakeFunctionBuilder(std::string content, std::function<void()> hook = nullptr)
      : content_(std::move(content)), hook_(std::move(hook)) {}
  // Returns one image per requested architecture, in the order of the list. A folder without
  // "main.py" fails, which is how a test provokes a failing function build.
  Result<std::vector<v1::ImagePtr>> Build(const ctx::Ctx&, fs::FsPtr fn_fs, const std::vector<std::string>& archs,
                                          const std::string&) const override {
    // The hook runs before any work, so a test can hold a build here and count how many are under
    // way.
    if (hook_) hook_();
    // The file system handed over is the function folder itself.
    if (auto marker = fs::ReadFile(*fn_fs, "main.py"); !marker) return Fail(Wrap(marker.error(), "no main.py"));
    std::vector<v1::ImagePtr> out;
    for (const auto& a : archs) out.push_back(RuntimeImage(a, content_));
    return out;
  }
  std::string Name() const override { return "fake"; }
  // The fake identifier hands the builder out without asking this.
  Result<bool> Match(fs::Fs&) const override { return true; }

 private:
  std::string content_;
  std::function<void()> hook_;
};

// Records what it was asked and hands out FakeFunctionBuilders.
class FakeIdentifier : public FunctionIdentifier {
 public:
  // Set this before the build starts: Identify reads it without taking the lock.
  std::function<void(const std::string&)> hook;  // called by the builder with the folder path
  // Guards the two lists below when functions are identified at the same time, and is mutable
  // because Identify is const. Tests read the lists without it, once the build has returned.
  mutable std::mutex mu;
  mutable std::vector<std::string> paths;
  mutable std::vector<std::string> project_dirs;

  Result<std::unique_ptr<xpkg::functions::Builder>> Identify(
      fs::FsPtr, const std::string& fn_path, const xpkg::functions::BuilderSettings& settings) const override {
    {
      // The lock covers just the two appends. The hook runs later, inside the builder, so a hook
      // that blocks does not hold up other Identify calls.
      std::lock_guard lock(mu);
      paths.push_back(fn_path);
      project_dirs.push_back(settings.project_dir);
    }
    std::function<void()> h;
    // The lambda keeps a pointer to this identifier, which therefore has to outlive the builders
    // it hands out.
    if (hook) h = [this, fn_path] { hook(fn_path); };
    // The folder path doubles as the image content, so "functions/fn-dir" built for arm64 yields
    // "functions/fn-dir-arm64" in "bin/function".
    return std::unique_ptr<xpkg::functions::Builder>(std::make_unique<FakeFunctionBuilder>(fn_path, h));
  }
};

// Has to stay above the XRD and the Composition: variables at namespace scope are initialised in
// the order they are defined in a file, and both are generated from this one.
const projecttest::Definition kNetwork{.group = "platform.acme.example.io", .kind = "XNetwork", .version = "v1alpha1"};
const std::string kXRD = projecttest::XRD(kNetwork);

const std::string kComposition = projecttest::Composition(kNetwork, R"(  pipeline:
  - step: run
    functionRef:
      name: acme-demo-fn-dir
)");

// Must reach the configuration package as "Operation/rotate", from the operations folder and not
// from the APIs folder.
constexpr std::string_view kOperation = R"(apiVersion: ops.crossplane.io/v1alpha1
kind: Operation
metadata:
  name: rotate
spec:
  mode: Pipeline
  pipeline:
  - step: run
    functionRef:
      name: acme-demo-fn-dir
)";

// Well-formed YAML of a kind that does not belong in a configuration package; it is placed among
// the APIs to show that files are chosen by what they contain.
constexpr std::string_view kConfigMap = R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: settings
data:
  a: b
)";

// A project folder on disk: APIs (an XRD, a Composition in a ".yml" file,
// and files that must stay out), an operation, examples, a Directory
// function and a Tarball function whose amd64 runtime is a ".tar" and whose
// arm64 runtime a ".tar.gz".
class ProjectFixture {
 public:
  // Leaves a project that builds successfully. Tests then change the folder or the model to get
  // the situation they need.
  ProjectFixture() : cache_("qo-builder-cache") {
    root_ = fs::NewBasePathFs(fs::NewOsFs(), dir_.path().string());
    proj_.type_meta.api_version = std::string(v2alpha1::kAPIVersion);
    proj_.type_meta.kind = std::string(v2alpha1::kProjectKind);
    proj_.metadata.name = "demo";
    proj_.metadata.labels = {{"team", "net"}};
    v2alpha1::ProjectSpec spec;
    spec.repository = std::string(kRepo);
    spec.package_metadata.maintainer = "Acme <ops@acme.example.io>";
    spec.package_metadata.description = "A demo";
    spec.package_metadata.additional_metadata = {{"meta.morvane.io/team", "net"}};
    spec.schemas = v2alpha1::ProjectSchemas{};
    // These two languages decide which schema layers the configuration gets; the tests expect the
    // roles "schema.go" and "schema.json".
    spec.schemas->languages = List<std::string>{"go", "json"};
    // The slash before the end anchors the pattern at the project folder and the trailing slash
    // limits it to folders; what lies below the folder is ignored with it.
    spec.ignore = {"apis/ignored/"};
    v2alpha1::Function dir_fn;
    dir_fn.source = std::string(v2alpha1::kFunctionSourceDirectory);
    dir_fn.directory = v2alpha1::FunctionDirectory{"fn-dir"};
    v2alpha1::Function tar_fn;
    tar_fn.source = std::string(v2alpha1::kFunctionSourceTarball);
    tar_fn.tarball = v2alpha1::FunctionTarball{"fn-tar", "runtimes/fn-tar"};
    // The tarball function is listed first on purpose: the configuration must still name fn-dir
    // before fn-tar, so its dependencies can't simply follow this list. The failure test also
    // relies on entry 0 being the tarball function.
    spec.functions = {tar_fn, dir_fn};
    proj_.spec = std::move(spec);
    // Runs after the specification is complete, since a build expects a project with its defaults
    // applied.
    proj_.Default();

    fs::Fs& f = *root_;
    Check(Put(f, "apis/xnetwork/definition.yaml", kXRD));
    Check(Put(f, "apis/xnetwork/composition.yml", kComposition));
    // One of the files that must stay out. The build test counts four documents, and this one
    // would be a fifth.
    Check(Put(f, "apis/settings.yaml", kConfigMap));
    // Holds the same XRD as definition.yaml under an upper-case extension; it would appear as a
    // second XRD if extensions were matched without regard to case.
    Check(Put(f, "apis/UPPER.YAML", kXRD));
    Check(Put(f, "apis/README.md", "# APIs\n"));
    // An XRD of its own kind, so that its models would show if it were not ignored.
    std::string ignored(kXRD);
    for (auto [from, to] : {std::pair{"xnetworks", "xignoreds"}, std::pair{"XNetwork", "XIgnored"}}) {
      // Each search starts from the beginning again and still ends, because neither replacement
      // contains the text it replaces. The search is case-sensitive, so the plural and the kind
      // need a pass each.
      for (size_t at; (at = ignored.find(from)) != std::string::npos;) ignored.replace(at, strlen(from), to);
    }
    Check(Put(f, "apis/ignored/definition.yaml", ignored));
    Check(Put(f, "operations/rotate.yaml", kOperation));
    Check(Put(f, "examples/xnetwork/example.yaml",
              "apiVersion: platform.acme.example.io/v1alpha1\nkind: XNetwork\nmetadata:\n  name: ex\n"));
    Check(Put(f, "examples/notes.txt", "not an example\n"));
    // The fake builder insists on this file, so the folder can't do without it.
    Check(Put(f, "functions/fn-dir/main.py", "print('hi')\n"));
    // Belongs to the function and not to the project: it must turn up in the examples of the
    // fn-dir packages.
    Check(Put(f, "functions/fn-dir/examples/input.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: in\n"));
    // The names follow from the function's path prefix: "runtimes/fn-tar" plus "-amd64" plus
    // ".tar", or ".tar.gz" for the other architecture. One of each form covers both ways of
    // loading.
    WriteRuntime("runtimes/fn-tar-amd64.tar", "amd64", false);
    WriteRuntime("runtimes/fn-tar-arm64.tar.gz", "arm64", true);
  }

  // Writes the image as a tarball beside its target, reads it back, compresses it if asked and
  // stores the result through the project file system. The fatal assertions leave this method
  // alone, not the constructor that calls it.
  void WriteRuntime(const std::string& path, const std::string& arch, bool gzip) {
    ASSERT_TRUE(root_->MkdirAll(fs::Dir(path), 0755));
    // The tarball writer is given a path on disk, so the project path is joined to the temporary
    // folder by hand.
    std::string host = dir_.path().string() + "/" + path;
    auto st = oci::tarball::WriteToFile(ctx::Background(), host + ".plain", {{RuntimeImage(arch, "tarball"), {}}});
    ASSERT_TRUE(st) << st.error().Message();
    auto data = fs::ReadFile(*fs::NewOsFs(), host + ".plain");
    ASSERT_TRUE(data);
    // Removes the intermediate file so that the runtimes folder holds nothing but the final
    // archive.
    ASSERT_TRUE(fs::NewOsFs()->Remove(host + ".plain"));
    std::string out = *data;
    if (gzip) {
      auto z = tar::Gzip(*data, 1);
      ASSERT_TRUE(z);
      out = *z;
    }
    ASSERT_TRUE(fs::WriteFile(*root_, path, out, 0644));
  }

  // Exists so that the constructor and value-returning code can use a fatal assertion, which needs
  // a function returning void. A failure ends just this call; the caller carries on.
  static void Check(const Status& st) { ASSERT_TRUE(st) << st.error().Message(); }

  // Writes the project model as the project file, which the dependency step rewrites.
  void WriteProjectFile() {
    // Writes the model as it is at this moment, so call it after the last change to the project.
    // The constructor does not call it.
    auto text = yaml::JSONToYAML(json::ToJSON(proj_));
    ASSERT_TRUE(text) << text.error().Message();
    Check(fs::WriteFile(*root_, "morvane.yaml", *text, 0644));
  }

  // A dependency manager over the project, generating the project's languages.
  std::unique_ptr<dependency::DependencyManager> Manager() {
    // Made anew for each build from the current model and file system, so changes a test makes
    // beforehand take effect. The cache folder is shared by all builds of one fixture.
    auto m = dependency::NewDependencyManager(
        nullptr, logging::Discard(), proj_, root_,
        {dependency::WithCacheFS(fs::NewBasePathFs(fs::NewOsFs(), cache_.path().string())),
         dependency::WithSchemaGenerator(dependency::models::NewSchemaGenerator(root_, proj_))});
    EXPECT_TRUE(m) << m.error().Message();
    return m ? std::move(*m) : nullptr;
  }

  // Builds with events collected in order.
  struct Outcome {
    Result<ImageTagMap> images;
    std::vector<async::Event> events;
  };
  // Runs one whole build and returns its result together with its events. It does not assert
  // success, so the failure tests can use it as well.
  Outcome Build(const std::vector<BuilderOption>& builder_opts, std::vector<BuildOption> opts = {}) {
    auto m = Manager();
    // Nothing reads the channel until the build has returned, so it must have room for every
    // event. Five steps with two events each make 10, well below 64.
    async::EventChannel ch(64);
    opts.push_back(BuildWithEventChannel(&ch));
    opts.push_back(BuildWithDependencyManager(m.get()));
    auto b = NewBuilder(builder_opts);
    morvane::Context qctx;
    Outcome out{b->Build(ctx::Background(), qctx, proj_, root_, opts), {}};
    // Closing comes before draining: the loop below ends when the closed channel has nothing left,
    // where an open one would leave it waiting.
    ch.Close();
    while (auto e = ch.Receive()) out.events.push_back(*e);
    return out;
  }

  // The two temporary folders are declared before the file system view, so they are destroyed
  // after it.
  peer::TempDir dir_;
  peer::TempDir cache_;
  // The project folder as the build sees it; a test may replace it with another view before
  // building.
  fs::FsPtr root_;
  v2alpha1::Project proj_;
};

// Joins title and status, for example "Building functions: success", so one comparison covers both
// the order and the outcome of the steps.
std::vector<std::string> EventTexts(const std::vector<async::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Text + ": " + e.Status);
  return out;
}

// ---------------------------------------------------------------------------
// The whole build.

TEST(BuilderTest, BuildsConfigurationAndFunctionPackages) {
  ProjectFixture p;
  auto identifier = std::make_shared<FakeIdentifier>();
  auto outcome = p.Build({BuildWithFunctionIdentifier(identifier)},
                         {BuildWithImageLabels({{"io.morvane.qo.userAgent", "qo-cli/test"},
                                                {"io.morvane.qo.buildCmd", "Repository: "}})});
  ASSERT_THAT(outcome.images, IsOk());
  const ImageTagMap& images = *outcome.images;

  EXPECT_THAT(EventTexts(outcome.events),
              ElementsAre("Collecting resources: started", "Collecting resources: success",
                          "Generating language schemas: started", "Generating language schemas: success",
                          "Checking dependencies: started", "Checking dependencies: success",
                          "Building functions: started", "Building functions: success",
                          "Building configuration package: started", "Building configuration package: success"));

  // Five tags in all: one configuration, and two functions for two architectures each.
  std::vector<std::string> tags;
  for (const auto& [tag, img] : images) tags.push_back(tag);
  const std::string repo(kRepo);
  EXPECT_THAT(tags, UnorderedElementsAre(repo + ":configuration", repo + "_fn-dir:amd64", repo + "_fn-dir:arm64",
                                         repo + "_fn-tar:amd64", repo + "_fn-tar:arm64"));
  // One call, for the Directory function. The Tarball function brings its own runtime images and
  // must not reach the identifier.
  EXPECT_THAT(identifier->paths, ElementsAre("functions/fn-dir"));
  // No base path is passed to this build, so the folder has to be worked out from the project file
  // system.
  EXPECT_THAT(identifier->project_dirs, ElementsAre(p.dir_.path().string()));

  // The configuration: the chosen resources, by kind, at their project paths.
  const v1::ImagePtr& cfg = images.at(repo + ":configuration");
  auto docs = PackageDocs(cfg);
  // The metadata document, the XRD, the Composition and the Operation. The ConfigMap, the
  // upper-case file and the ignored XRD must be missing.
  ASSERT_EQ(docs.size(), 4u);
  std::vector<std::string> kinds;
  for (const auto& d : docs) kinds.push_back(d.value("kind", "") + "/" + d["metadata"].value("name", ""));
  EXPECT_THAT(kinds, UnorderedElementsAre("Configuration/demo", "CompositeResourceDefinition/xnetworks.platform.acme.example.io",
                                          "Composition/xnetworks.platform.acme.example.io", "Operation/rotate"));

  // Its metadata.
  const nlohmann::json& meta = docs[0];
  // The list above was compared in any order; this check fixes the metadata as the first document.
  ASSERT_EQ(meta.value("kind", ""), "Configuration");
  EXPECT_EQ(meta["apiVersion"], "meta.pkg.crossplane.io/v1");
  EXPECT_EQ(meta["metadata"]["labels"], nlohmann::json({{"team", "net"}}));
  // Compares the whole set: fields the project leaves unset appear as empty strings, and nothing
  // else is added.
  EXPECT_EQ(meta["metadata"]["annotations"],
            nlohmann::json({{"meta.crossplane.io/maintainer", "Acme <ops@acme.example.io>"},
                            {"meta.crossplane.io/source", ""},
                            {"meta.crossplane.io/license", ""},
                            {"meta.crossplane.io/description", "A demo"},
                            {"meta.crossplane.io/readme", ""},
                            {"meta.morvane.io/team", "net"}}));
  // The fixture gives no Crossplane constraint, so this is the default.
  EXPECT_EQ(meta["spec"]["crossplane"]["version"], ">=v2.0.0-rc.0");

  // Function dependencies in package order, pinned to the digest of each
  // function's index of its annotated images.
  ASSERT_TRUE(meta["spec"]["dependsOn"].is_array());
  ASSERT_EQ(meta["spec"]["dependsOn"].size(), 2u);
  int i = 0;
  for (std::string fn : {"fn-dir", "fn-tar"}) {
    const auto& dep = meta["spec"]["dependsOn"][i++];
    EXPECT_EQ(dep["apiVersion"], "pkg.crossplane.io/v1");
    EXPECT_EQ(dep["kind"], "Function");
    EXPECT_EQ(dep["package"], repo + "_" + fn);
    // The expected digest is worked out from the very images the build returned. A dependency
    // pinned before the images got their final form would not match.
    auto index = xpkg::BuildIndex(ctx::Background(), {images.at(repo + "_" + fn + ":amd64"),
                                                       images.at(repo + "_" + fn + ":arm64")});
    ASSERT_THAT(index, IsOk());
    auto digest = index->index->Digest(ctx::Background());
    ASSERT_THAT(digest, IsOk());
    EXPECT_EQ(dep["version"], digest->String()) << fn;
  }

  // Labels, examples and the language schema layer.
  auto labels = Labels(cfg);
  EXPECT_EQ(labels["io.morvane.qo.userAgent"], "qo-cli/test");
  EXPECT_EQ(labels["io.morvane.qo.buildCmd"], "Repository: ");
  // One "schema" role for each project language, "base" for the package itself and "morvane" for
  // the examples layer, which goes away when there are no examples.
  EXPECT_EQ(Roles(cfg), (std::multiset<std::string>{"base", "morvane", "schema.go", "schema.json"}));
  auto files = ImageFiles(cfg);
  EXPECT_THAT(files[".qo/examples.yaml"], HasSubstr("kind: XNetwork"));
  EXPECT_THAT(files[".qo/examples.yaml"], ::testing::Not(HasSubstr("not an example")));
  // The schema's file name is matched by its folder and ending alone, since the part in between is
  // not what is tested.
  bool has_xnetwork_schema = false;
  for (const auto& [path, content] : files) {
    if (path.starts_with("models/") && path.ends_with("-XNetwork.schema.json")) has_xnetwork_schema = true;
  }
  EXPECT_TRUE(has_xnetwork_schema) << "no JSON schema of XNetwork in the schema layer";
  bool has_go_model = false;
  for (const auto& [path, content] : files) {
    if (path.ends_with(".go") && content.find("type XNetwork struct") != std::string::npos) has_go_model = true;
  }
  EXPECT_TRUE(has_go_model) << "no Go model of XNetwork in the schema layer";
  for (const auto& [path, content] : files) {
    // Looks through every file of the package, package.yaml included, so it also proves that the
    // ignored XRD itself stayed out.
    EXPECT_EQ(content.find("XIgnored"), std::string::npos) << path << " has models of an ignored folder";
  }
  // The models were also written into the project's .qo folder.
  EXPECT_THAT(fs::DirExists(*p.root_, ".qo/json"), IsOkAndHolds(true));

  // Function packages: on their runtime, with metadata and examples.
  for (std::string arch : {"amd64", "arm64"}) {
    const v1::ImagePtr& fn_img = images.at(repo + "_fn-tar:" + arch);
    auto cfg_file = fn_img->ConfigFile(ctx::Background());
    ASSERT_THAT(cfg_file, IsOk());
    EXPECT_EQ(cfg_file->Architecture(), arch);
    auto fn_files = ImageFiles(fn_img);
    // The content comes from the fixture's runtime archives. The arm64 round shows that the
    // compressed archive was unpacked properly.
    EXPECT_EQ(fn_files["bin/function"], "tarball-" + arch);
    EXPECT_EQ(fn_files[".qo/examples.yaml"], "");  // a tarball function has an empty examples file
    auto fn_docs = PackageDocs(fn_img);
    ASSERT_EQ(fn_docs.size(), 1u);
    EXPECT_EQ(fn_docs[0]["kind"], "Function");
    EXPECT_EQ(fn_docs[0]["metadata"]["name"], "demo-fn-tar");
    EXPECT_EQ(fn_docs[0]["metadata"]["annotations"]["meta.crossplane.io/description"],
              "Function fn-tar from project demo");
    // Here the key is left out, whereas the configuration carries it with an empty value.
    EXPECT_FALSE(fn_docs[0]["metadata"]["annotations"].contains("meta.crossplane.io/readme"));
    // Compares the complete spec, so a Crossplane constraint or a dependency list slipping into a
    // function package would fail.
    EXPECT_EQ(fn_docs[0]["spec"], nlohmann::json::parse(R"({"capabilities":["composition","operation"]})"));
  }
  auto dir_files = ImageFiles(images.at(repo + "_fn-dir:arm64"));
  EXPECT_EQ(dir_files["bin/function"], "functions/fn-dir-arm64");
  // The name comes from the input.yaml in the function's own examples folder.
  EXPECT_THAT(dir_files[".qo/examples.yaml"], HasSubstr("name: in"));
}

// The second build starts with the models and the filled cache the first one left behind; neither
// may influence the images.
TEST(BuilderTest, TwoBuildsGiveTheSameDigests) {
  ProjectFixture p;
  auto identifier = std::make_shared<FakeIdentifier>();
  auto first = p.Build({BuildWithFunctionIdentifier(identifier)});
  auto second = p.Build({BuildWithFunctionIdentifier(identifier)});
  ASSERT_THAT(first.images, IsOk());
  ASSERT_THAT(second.images, IsOk());
  // Equal sizes, together with the lookup of each tag below, prove that both builds have the same
  // set of tags.
  ASSERT_EQ(first.images->size(), second.images->size());
  for (const auto& [tag, img] : *first.images) {
    ASSERT_TRUE(second.images->contains(tag)) << tag;
    EXPECT_EQ(Digest(img), Digest(second.images->at(tag))) << tag;
  }
}

TEST(BuilderTest, ProjectFileSystemInMemoryBuildsTheSame) {
  // The tarball runtimes are read through the file system when it is not the disk's.
  ProjectFixture p;
  auto identifier = std::make_shared<FakeIdentifier>();
  auto on_disk = p.Build({BuildWithFunctionIdentifier(identifier)});
  ASSERT_THAT(on_disk.images, IsOk());
  // The disk becomes read-only and writes go to memory, so the build has to work through the file
  // system and can't go around it to the folder.
  p.root_ = fs::NewCopyOnWriteFs(fs::NewReadOnlyFs(p.root_), fs::NewMemMapFs());
  // This folder need not exist: the fake identifier just records the path, which shows that an
  // explicit base path is passed on unchanged.
  auto overlay = p.Build({BuildWithFunctionIdentifier(identifier)}, {BuildWithProjectBasePath("/elsewhere/demo")});
  ASSERT_THAT(overlay.images, IsOk());
  for (const auto& [tag, img] : *on_disk.images) {
    if (tag.ends_with(":configuration")) continue;  // its labels differ by nothing, but its schemas may be fresh
    ASSERT_TRUE(overlay.images->contains(tag)) << tag;
    EXPECT_EQ(Digest(img), Digest(overlay.images->at(tag))) << tag;
  }
  // The identifier is shared by both builds, so its last entry belongs to the second one.
  EXPECT_EQ(identifier->project_dirs.back(), "/elsewhere/demo");
}

// The project's dependencies, resolved from a real registry, come first in
// the configuration's dependencies, in file order; the functions follow by
// package name and never reach the project file.
TEST(BuilderTest, ProjectDependenciesThenFunctions) {
  QO_REQUIRE_REGISTRY(reg, {});
  namespace deptest = xpkg::dep::deptest;
  // Every package has a single version, so each constraint below can resolve to one result.
  auto pushed = deptest::Push(ctx::Background(), reg->Host(),
                              {{"provider-z", "Provider", {"v1.0.0"}, {}},
                               {"function-x", "Function", {"v0.1.0"}, {}},
                               {"config-y", "Configuration", {"v1.0.0"}, {}}});
  ASSERT_TRUE(pushed) << pushed.error().Message();

  ProjectFixture p;
  auto entry = [](std::string kind, std::string package, std::string version) {
    pkgmeta::Dependency d;
    d.api_version = "pkg.crossplane.io/v1";
    d.kind = std::move(kind);
    d.package = std::move(package);
    d.version = std::move(version);
    return d;
  };
  // The packages run provider-z, function-x, config-y, the reverse of alphabetical order, so
  // sorting them anywhere along the way would show.
  p.proj_.spec->depends_on = {entry("Provider", pushed->Package("provider-z"), ">=v1.0.0"),
                              entry("Function", pushed->Package("function-x"), "v0.1.0"),
                              entry("Configuration", pushed->Package("config-y"), ">=v0.0.0")};
  // Has to come after the dependencies are set and before the build, which rewrites this file.
  p.WriteProjectFile();
  auto outcome = p.Build({BuildWithFunctionIdentifier(std::make_shared<FakeIdentifier>())});
  ASSERT_THAT(outcome.images, IsOk());

  auto docs = PackageDocs(outcome.images->at(std::string(kRepo) + ":configuration"));
  ASSERT_FALSE(docs.empty());
  std::vector<std::string> packages;
  for (const auto& d : docs[0]["spec"]["dependsOn"]) packages.push_back(d.value("package", ""));
  const std::string repo(kRepo);
  EXPECT_THAT(packages, ElementsAre(pushed->Package("provider-z"), pushed->Package("function-x"),
                                    pushed->Package("config-y"), repo + "_fn-dir", repo + "_fn-tar"));

  auto file = fs::ReadFile(*p.root_, "morvane.yaml");
  ASSERT_THAT(file, IsOk());
  EXPECT_THAT(*file, HasSubstr(pushed->Package("config-y")));
  // The leading underscore matters: the file rightly lists "fn-dir" as a function folder, while
  // "_fn-dir" occurs in the package name alone.
  EXPECT_THAT(*file, ::testing::Not(HasSubstr("_fn-dir")));
}

// ---------------------------------------------------------------------------
// Failures: the failing step's events, the message, and no later step.

TEST(BuilderTest, FailuresEndTheBuildAtTheirStep) {
  struct Case {
    std::string label;
    // Applied to a fresh fixture before its build, so cases can't affect one another.
    std::function<void(ProjectFixture&)> change;
    std::string step;  // the failing step
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing APIs folder", [](ProjectFixture& p) { ASSERT_TRUE(p.root_->RemoveAll("apis")); },
       std::string(kStepCollectResources), "no such file or directory"},
      {"file that is not YAML",
       [](ProjectFixture& p) { ProjectFixture::Check(Put(*p.root_, "apis/bad.yaml", "a: [b\n")); },
       std::string(kStepCollectResources), "failed to parse file \"apis/bad.yaml\": yaml:"},
      {"apiVersion of the wrong type",
       [](ProjectFixture& p) { ProjectFixture::Check(Put(*p.root_, "apis/num.yaml", "apiVersion: [1]\n")); },
       std::string(kStepCollectResources), "failed to parse file \"apis/num.yaml\""},
      {"tarball runtime missing",
       [](ProjectFixture& p) { ASSERT_TRUE(p.root_->Remove("runtimes/fn-tar-arm64.tar.gz")); },
       std::string(kStepBuildFunctions),
       "failed to build function \"fn-tar\": no runtime image found for architecture \"arm64\": looked for "
       "[runtimes/fn-tar-arm64.tar runtimes/fn-tar-arm64.tar.gz]"},
      {"unknown function source",
       [](ProjectFixture& p) { p.proj_.spec->functions[0].source = "Git"; },
       std::string(kStepBuildFunctions), "failed to build function \"\": unsupported function source \"Git\""},
      {"repository that is no reference",
       [](ProjectFixture& p) {
         p.proj_.spec->repository = "Not A Repo";
         // An empty list by itself would make the build pick up the folders under "functions", so
         // the folder is removed as well. With no functions left, the bad repository first matters
         // in the last step.
         p.proj_.spec->functions.clear();
         ASSERT_TRUE(p.root_->RemoveAll("functions"));
       },
       std::string(kStepBuildConfiguration), "failed to construct image tag"},
  };
  const std::vector<std::string> steps = {std::string(kStepCollectResources), std::string(kStepGenerateSchemas),
                                          std::string(kStepCheckDependencies), std::string(kStepBuildFunctions),
                                          std::string(kStepBuildConfiguration)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ProjectFixture p;
    c.change(p);
    auto outcome = p.Build({BuildWithFunctionIdentifier(std::make_shared<FakeIdentifier>())});
    EXPECT_THAT(outcome.images, HasErrorMessage(HasSubstr(c.message)));
    std::vector<std::string> want;
    // Builds the expected events: started and success for each step before the failing one, then
    // started and failure, then nothing. A failure in "Building functions" thus gives 3 x 2 + 2 =
    // 8 texts.
    for (const auto& s : steps) {
      want.push_back(s + ": started");
      if (s == c.step) {
        want.push_back(s + ": failure");
        break;
      }
      want.push_back(s + ": success");
    }
    EXPECT_EQ(EventTexts(outcome.events), want);
  }
}

TEST(BuilderTest, MissingOperationsAndExamplesFoldersAreNoError) {
  ProjectFixture p;
  ASSERT_TRUE(p.root_->RemoveAll("operations"));
  ASSERT_TRUE(p.root_->RemoveAll("examples"));
  // A constraint that is present but empty counts as not given.
  p.proj_.spec->crossplane = pkgmeta::CrossplaneConstraints{""};
  auto outcome = p.Build({BuildWithFunctionIdentifier(std::make_shared<FakeIdentifier>())});
  ASSERT_THAT(outcome.images, IsOk());
  const v1::ImagePtr& cfg = outcome.images->at(std::string(kRepo) + ":configuration");
  // No examples layer at all, and the default Crossplane constraint while the project keeps its own.
  EXPECT_EQ(Roles(cfg), (std::multiset<std::string>{"base", "schema.go", "schema.json"}));
  auto docs = PackageDocs(cfg);
  ASSERT_FALSE(docs.empty());
  EXPECT_EQ(docs[0]["spec"]["crossplane"]["version"], ">=v2.0.0-rc.0");
  // The build works on the caller's model, so this makes sure that the default went into the
  // package and not back into the project.
  EXPECT_EQ(p.proj_.spec->crossplane->version, "");
}

// ---------------------------------------------------------------------------
// Metadata.

TEST(MetadataTest, PackageMetadataFromTheProject) {
  v2alpha1::Project proj;
  proj.metadata.name = "demo";
  proj.metadata.annotations = {{"keep", "me"}};
  proj.spec = v2alpha1::ProjectSpec{};
  proj.spec->package_metadata.description = "from the project";
  proj.spec->package_metadata.readme = "read me";
  // The first key is the one the description above also produces; the entry given here must win.
  proj.spec->package_metadata.additional_metadata = {{"meta.crossplane.io/description", "replaced"},
                                                     {"meta.morvane.io/x", "y"}};
  // An explicit constraint has to be kept in place of the default.
  proj.spec->crossplane = pkgmeta::CrossplaneConstraints{">=v1.20.0"};

  json::OrderedValue cfg = CfgMetaFromProject(proj);
  EXPECT_EQ(cfg["metadata"]["name"], "demo");
  EXPECT_EQ(cfg["metadata"]["annotations"]["keep"], "me");
  EXPECT_EQ(cfg["metadata"]["annotations"]["meta.crossplane.io/description"], "replaced");
  EXPECT_EQ(cfg["metadata"]["annotations"]["meta.crossplane.io/readme"], "read me");
  EXPECT_EQ(cfg["metadata"]["annotations"]["meta.morvane.io/x"], "y");
  EXPECT_EQ(cfg["spec"]["crossplane"]["version"], ">=v1.20.0");

  json::OrderedValue fn = FnMetaFromProject(proj, "fn-a");
  // The package name joins the project's name and the function's: "demo" and "fn-a" give
  // "demo-fn-a".
  EXPECT_EQ(fn["metadata"]["name"], "demo-fn-a");
  EXPECT_EQ(fn["metadata"]["annotations"]["keep"], "me");
  // additionalMetadata wins over the generated description here too.
  EXPECT_EQ(fn["metadata"]["annotations"]["meta.crossplane.io/description"], "replaced");
  EXPECT_FALSE(fn["metadata"]["annotations"].contains("meta.crossplane.io/readme"));
  EXPECT_FALSE(fn["spec"].contains("crossplane"));
  EXPECT_FALSE(fn["spec"].contains("dependsOn"));
}

// ---------------------------------------------------------------------------
// Functions.

TEST(FunctionsTest, ResolveFunctions) {
  auto dir_fn = [](std::string name) {
    v2alpha1::Function f;
    f.source = std::string(v2alpha1::kFunctionSourceDirectory);
    f.directory = v2alpha1::FunctionDirectory{std::move(name)};
    return f;
  };
  struct Case {
    std::string label;
    std::vector<std::string> files;  // folders end in "/"
    std::vector<v2alpha1::Function> listed;
    std::vector<std::string> ignore;
    std::vector<std::string> want;  // names in order
  };
  // Without a list, the folders under "functions" are found, filtered by the ignore patterns and
  // sorted by name. A list replaces all of that: in the last case "b" and "a" come back in their
  // order although neither folder exists, one is ignored and "x" is on disk.
  const std::vector<Case> cases = {
      {"no list and no folder", {}, {}, {}, {}},
      {"folders in name order, files passed over",
       {"functions/zeta/", "functions/alpha/", "functions/notes.md"}, {}, {}, {"alpha", "zeta"}},
      {"ignored folder left out", {"functions/a/", "functions/skip/"}, {}, {"functions/skip/"}, {"a"}},
      {"ignored by name anywhere", {"functions/a/", "functions/tmp/"}, {}, {"tmp"}, {"a"}},
      {"listed entries kept in order even when ignored",
       {"functions/x/"}, {dir_fn("b"), dir_fn("a")}, {"functions/b/"}, {"b", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto fsys = fs::NewMemMapFs();
    for (const auto& f : c.files) {
      if (f.ends_with("/")) {
        ASSERT_TRUE(fsys->MkdirAll(f, 0755));
      } else {
        ASSERT_TRUE(Put(*fsys, f, "x"));
      }
    }
    v2alpha1::Project proj;
    proj.spec = v2alpha1::ProjectSpec{};
    proj.spec->functions = c.listed;
    proj.Default();
    auto fns = ResolveFunctions(proj, fsys, NewIgnoreMatcher(c.ignore));
    ASSERT_THAT(fns, IsOk());
    std::vector<std::string> names;
    for (const auto& f : *fns) names.push_back(f.Name());
    // Compares order as well as names.
    EXPECT_EQ(names, c.want);
  }
}

TEST(FunctionsTest, RuntimeTarballs) {
  struct Case {
    std::string label;
    std::map<std::string, std::string> files;  // path -> "image:<arch>", or raw content
    std::string message;                       // empty: success
    std::string want_path;
  };
  // "image:" stands for a plain tarball and "gz:" for a compressed one. The case with a plain
  // tarball named ".tar.gz" shows that the name decides how a file is read, not its content.
  const std::vector<Case> cases = {
      {".tar preferred over .tar.gz",
       {{"fn/runtime-amd64.tar", "image:amd64"}, {"fn/runtime-amd64.tar.gz", "gz:amd64"}}, "", "fn/runtime-amd64.tar"},
      {".tar.gz read through gzip", {{"fn/runtime-amd64.tar.gz", "gz:amd64"}}, "", "fn/runtime-amd64.tar.gz"},
      {"neither present", {},
       "no runtime image found for architecture \"amd64\": looked for [fn/runtime-amd64.tar fn/runtime-amd64.tar.gz]",
       ""},
      {"wrong architecture", {{"fn/runtime-amd64.tar", "image:arm64"}},
       "runtime image \"fn/runtime-amd64.tar\" reports architecture \"arm64\" but was expected to be \"amd64\"", ""},
      {".tar.gz that is not gzip", {{"fn/runtime-amd64.tar.gz", "image:amd64"}},
       "failed to load runtime image for architecture \"amd64\" from \"fn/runtime-amd64.tar.gz\": gzip: invalid header",
       ""},
      {".tar that is no archive", {{"fn/runtime-amd64.tar", "garbage"}},
       "failed to load runtime image for architecture \"amd64\" from \"fn/runtime-amd64.tar\"", ""},
  };
  // Every case runs on both kinds of file system, because a runtime on disk and one in memory may
  // be read in different ways but must give the same images and messages.
  for (bool on_disk : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label + (on_disk ? " (on disk)" : " (in memory)"));
      peer::TempDir dir;
      fs::FsPtr fsys = on_disk ? fs::FsPtr(fs::NewBasePathFs(fs::NewOsFs(), dir.path().string())) : fs::NewMemMapFs();
      for (const auto& [path, what] : c.files) {
        std::string content = what;
        // Text with neither prefix, such as "garbage", is written as it is.
        if (what.starts_with("image:") || what.starts_with("gz:")) {
          std::string arch = what.substr(what.find(':') + 1);
          tar::StringSink sink;
          ASSERT_TRUE(oci::tarball::Write(ctx::Background(), {{RuntimeImage(arch, "rt"), {}}}, sink));
          content = sink.data();
          if (what.starts_with("gz:")) content = *tar::Gzip(content, 1);
        }
        ASSERT_TRUE(Put(*fsys, path, content));
      }
      // The second field is a prefix and not a file: "-amd64" and the extension are added to it.
      v2alpha1::FunctionTarball tb{"fn", "fn/runtime"};
      auto images = LoadTarballRuntime(fsys, tb, {"amd64"});
      if (!c.message.empty()) {
        EXPECT_THAT(images, HasErrorMessage(HasSubstr(c.message)));
        continue;
      }
      ASSERT_THAT(images, IsOk());
      ASSERT_EQ(images->size(), 1u);
      EXPECT_EQ(ImageFiles((*images)[0])["bin/function"], "rt-amd64");
      // When both files exist they hold the same image, so the content checked above can't tell
      // them apart; the path shows which was picked.
      auto rt = LoadRuntimeImage(fsys, "fn/runtime", "amd64");
      ASSERT_THAT(rt, IsOk());
      EXPECT_EQ(rt->path, c.want_path);
    }
  }
}

// Several functions: at most the limit build at once, and the dependencies
// come out in name order whatever order the builds finish in.
TEST(FunctionsTest, BoundedParallelBuildsAndOrderedDependencies) {
  // All limits are below the five functions, so the limit and not the number of functions caps the
  // parallel builds.
  for (uint32_t limit : {1u, 2u, 3u}) {
    SCOPED_TRACE(limit);
    v2alpha1::Project proj;
    proj.metadata.name = "demo";
    proj.spec = v2alpha1::ProjectSpec{};
    proj.spec->repository = std::string(kRepo);
    proj.Default();
    auto fsys = fs::NewMemMapFs();
    // Names in reverse order, so the first started is the last in name order.
    for (std::string n : {"e", "d", "c", "b", "a"}) {
      ASSERT_TRUE(Put(*fsys, "functions/" + n + "/main.py", "x"));
      v2alpha1::Function f;
      f.source = std::string(v2alpha1::kFunctionSourceDirectory);
      f.directory = v2alpha1::FunctionDirectory{n};
      proj.spec->functions.push_back(f);
    }

    // Guards the three values below. The hook captures them by reference, which works because they
    // outlive the call that runs the builds.
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
    int peak = 0;
    bool reached = false;
    auto identifier = std::make_shared<FakeIdentifier>();
    // With a limit of 2, the first build waits with running at 1; the second raises it to 2, sets
    // the flag and wakes it. Later builds find the flag set and pass straight through, while a
    // third build at the same time would push the peak to 3.
    identifier->hook = [&](const std::string&) {
      std::unique_lock lock(mu);
      ++running;
      peak = std::max(peak, running);
      if (running == static_cast<int>(limit)) reached = true;
      cv.notify_all();
      // Hold the slot until the limit has been reached once, so that a
      // builder that ran fewer at once would show it.
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return reached; });
      --running;
    };
    FunctionBuildSettings settings;
    settings.identifier = identifier;
    settings.max_concurrency = limit;
    // The functions are passed as listed, without the discovery step, so they really arrive in
    // reverse order.
    auto built = BuildFunctions(ctx::Background(), settings, fsys, proj, proj.spec->functions);
    ASSERT_THAT(built, IsOk());
    EXPECT_EQ(peak, static_cast<int>(limit));
    std::vector<std::string> packages;
    for (const auto& d : built->deps) packages.push_back(d.package.value_or(""));
    const std::string repo(kRepo);
    EXPECT_THAT(packages, ElementsAre(repo + "_a", repo + "_b", repo + "_c", repo + "_d", repo + "_e"));
    // Five functions for two default architectures each.
    EXPECT_EQ(built->images.size(), 10u);
  }
}

TEST(FunctionsTest, FirstFailureIsReturnedAndCancelsTheRest) {
  v2alpha1::Project proj;
  proj.metadata.name = "demo";
  proj.spec = v2alpha1::ProjectSpec{};
  proj.spec->repository = std::string(kRepo);
  proj.Default();
  auto fsys = fs::NewMemMapFs();
  ASSERT_TRUE(Put(*fsys, "functions/good/main.py", "x"));
  ASSERT_TRUE(fsys->MkdirAll("functions/broken", 0755));  // no main.py: its builder fails
  // No ignore patterns: a matcher that is none lets both folders through.
  auto fns = ResolveFunctions(proj, fsys, nullptr);
  ASSERT_THAT(fns, IsOk());
  FunctionBuildSettings settings;
  settings.identifier = std::make_shared<FakeIdentifier>();
  settings.max_concurrency = 1;
  auto built = BuildFunctions(ctx::Background(), settings, fsys, proj, *fns);
  // Just one function can fail, so the expected error is the same whichever is built first. The
  // text names the function and then the stage that failed.
  EXPECT_THAT(built, HasErrorMessage(HasSubstr("failed to build function \"broken\": failed to build runtime images")));
}

TEST(FunctionsTest, HostPathFollowsViewsToTheDisk) {
  peer::TempDir dir;
  auto disk = fs::NewBasePathFs(fs::NewOsFs(), dir.path().string());
  EXPECT_EQ(HostPath(disk, "functions/a"), dir.path().string() + "/functions/a");
  // Views nest: "/a" inside "functions" inside the temporary folder leads to the same place as
  // above.
  EXPECT_EQ(HostPath(fs::NewBasePathFs(disk, "functions"), "/a"), dir.path().string() + "/functions/a");
  EXPECT_EQ(HostPath(fs::NewMemMapFs(), "functions/a"), std::nullopt);
  // An overlay has no single folder on disk even if its lower layer does, since the upper layer
  // may hide or add files. Such projects need the base path option.
  EXPECT_EQ(HostPath(fs::NewCopyOnWriteFs(disk, fs::NewMemMapFs()), "functions/a"), std::nullopt);
}

}  // namespace
}  // namespace qo::project::builder
