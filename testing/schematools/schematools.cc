/*
 * Replaces schema tool containers with scripted ones for tests, and supplies sample manifests and
 * in-memory trees to feed them. PushStandin maps a table reference to the test registry, then
 * PushStandinImage builds the image, pushes it and drops the local copy, so a later run has to
 * pull it. ImageConfig gives the runner the same mapping, and the two must agree or the pull looks
 * in the wrong place. SetUp has to succeed first, because these helpers dereference the daemon and
 * the registry it provides.
 */
#include "testing/schematools/schematools.h"

#include <filesystem>

#include <fmt/format.h>

#include "internal/filesystem/filesystem.h"
#include "testing/matchers/matchers.h"

namespace qo::schematools {

const std::string_view kXRD = R"(apiVersion: apiextensions.crossplane.io/v1
kind: CompositeResourceDefinition
metadata:
  name: xbuckets.example.org
spec:
  group: example.org
  names: {kind: XBucket, plural: xbuckets}
  claimNames: {kind: Bucket, plural: buckets}
  versions:
  - name: v1alpha1
    served: true
    referenceable: true
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec: {type: object, properties: {region: {type: string}}}
)";

const std::string_view kCRD = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: widgets.example.org}
spec:
  group: example.org
  names: {kind: Widget, listKind: WidgetList, plural: widgets, singular: widget}
  scope: Namespaced
  versions:
  - name: v1
    served: true
    storage: true
    schema: {openAPIV3Schema: {type: object, properties: {spec: {type: object}}}}
  - name: v1beta1
    served: true
    storage: false
    schema: {openAPIV3Schema: {type: object, properties: {spec: {type: object}}}}
)";

fs::FsPtr Tree(const std::map<std::string, std::string>& files) {
  auto t = fs::NewMemMapFs();
  for (const auto& [path, text] : files) {
    EXPECT_THAT(t->MkdirAll(fs::Dir(path), 0755), IsOk());
    EXPECT_THAT(fs::WriteFile(*t, path, text, 0644), IsOk());
  }
  return t;
}

std::map<std::string, std::string> Files(fs::Fs& t, std::string_view root) {
  std::map<std::string, std::string> out;
  // A walk error is returned before info is looked at. If the walk stops early, the test is marked
  // failed and the caller still gets the files read so far.
  auto walked = filesystem::Walk(t, root, [&](const std::string& p, const fs::FileInfo* info, const Error* err) -> Status {
    if (err != nullptr) return Fail(*err);
    if (info->IsDir()) return Ok();
    out[p] = QO_TRY(fs::ReadFile(t, p));
    return Ok();
  });
  EXPECT_THAT(walked, IsOk());
  return out;
}

Status NoRunner::Generate(const ctx::Ctx&, const fs::FsPtr&, std::string_view, std::string_view, std::string_view,
                          const std::vector<std::string>&, const std::vector<schemas::GenerateOption>&) const {
  // Marks the test failed even when the caller swallows the error returned below.
  ADD_FAILURE() << "a container was started";
  return Fail("unexpected container run");
}

Status RecordingRunner::Generate(const ctx::Ctx& ctx, const fs::FsPtr& fs, std::string_view base,
                                 std::string_view links, std::string_view image_ref,
                                 const std::vector<std::string>& cmd,
                                 const std::vector<schemas::GenerateOption>& options) const {
  // Stored before the real call, so a test can inspect the request even when the run fails.
  image = image_ref;
  command = cmd;
  work = fs;
  auto st = real_->Generate(ctx, fs, base, links, image_ref, cmd, options);
  // Read back whether or not the run succeeded. A missing file and an empty one both give "".
  for (const auto& name : recorded_) files[name] = fs::ReadFile(*fs, name).value_or("");
  return st;
}

Status PushStandinImage(const ctx::Ctx& ctx, dockerd::Daemon& daemon, const std::string& reference,
                        const std::vector<File>& files, const std::vector<std::string>& entrypoint) {
  std::string base = QO_TRY(daemon.Busybox(ctx));
  peer::TempDir dir("qo-standin-image");
  std::string dockerfile = "FROM " + base + "\n";
  std::vector<std::string> executables;
  for (size_t i = 0; i < files.size(); ++i) {
    // Numbered names keep files with the same base name apart in the build folder: /a/run and
    // /b/run become f0 and f1, and the second yields "COPY f1 /b/run".
    std::string name = fmt::format("f{}", i);
    dir.Put(name, files[i].content);
    dockerfile += fmt::format("COPY {} {}\n", name, files[i].path);
    if (files[i].executable) executables.push_back(files[i].path);
  }
  // Skipped when nothing is executable, since chmod without a file operand would fail the build.
  if (!executables.empty()) dockerfile += fmt::format("RUN chmod 0755 {}\n", fmt::join(executables, " "));
  // Written in exec form, so {"/bin/sh", "-c"} becomes ENTRYPOINT ["/bin/sh", "-c"]. Without
  // entries the base image's setting stands.
  if (!entrypoint.empty()) {
    std::vector<std::string> quoted;
    for (const auto& e : entrypoint) quoted.push_back("\"" + e + "\"");
    dockerfile += fmt::format("ENTRYPOINT [{}]\n", fmt::join(quoted, ", "));
  }
  dir.Put("Dockerfile", dockerfile);
  QO_TRY(daemon.Build(ctx, reference, dir.str()));
  QO_TRY(daemon.Docker(ctx, {"push", reference}));
  QO_TRY(daemon.Docker(ctx, {"rmi", reference}));
  return Ok();
}

std::unique_ptr<registry::Registry>& StandinTest::Registry() {
  static std::unique_ptr<registry::Registry> reg;
  return reg;
}

// Leaves the holder null, which makes the next suite's SetUp start a new registry.
void StandinTest::TearDownTestSuite() { Registry().reset(); }

void StandinTest::SetUp() {
  QO_REQUIRE_DOCKERD(d);
  if (!peer::FindProgram("docker-registry")) {
    QO_PEER_UNAVAILABLE(peer::MissingMessage("docker-registry"));
  }
  // Set only after both requirements are met, so a test that leaves earlier keeps a null daemon_
  // and TearDown does nothing.
  daemon_ = d;
  // The registry must live where the engine's pulls go: inside its network
  // namespace, which the process enters once.
  static bool entered = false;
  if (!entered) {
    ASSERT_THAT(daemon_->EnterNetwork(), IsOk());
    entered = true;
  }
  // Comes after EnterNetwork so that the registry starts inside the engine's namespace. Later
  // tests of the suite reuse it.
  if (!Registry()) {
    auto started = registry::Registry::Start(ctx::Background(), {});
    ASSERT_THAT(started, IsOk());
    Registry() = std::move(*started);
  }
  host_.emplace("DOCKER_HOST", daemon_->Host());
  config_.emplace("DOCKER_CONFIG", docker_config_.str());
  context_.emplace("DOCKER_CONTEXT", std::nullopt);
}

void StandinTest::TearDown() {
  if (daemon_ == nullptr) return;
  // Lists stopped containers too, so one left behind by a run fails the test. This must precede
  // Reset.
  EXPECT_THAT(daemon_->Docker(ctx::Background(), {"ps", "-a", "-q"}), IsOkAndHolds(""));
  (void)daemon_->Reset(ctx::Background());
}

project::v2alpha1::ImageConfig StandinTest::ImageConfig() const {
  project::v2alpha1::ImageConfig cfg;
  cfg.match_images.push_back({.type = "Prefix", .prefix = std::string(kTablePrefix)});
  cfg.rewrite_image.prefix = Registry()->Host() + "/standin";
  return cfg;
}

std::string StandinTest::Rewritten(std::string_view table_ref) const {
  if (!table_ref.starts_with(kTablePrefix)) return std::string(table_ref);
  // With host H, the table prefix followed by "/kcl:1" becomes "H/standin/kcl:1". References
  // outside the table pass through unchanged.
  return Registry()->Host() + "/standin" + std::string(table_ref.substr(kTablePrefix.size()));
}

Status StandinTest::PushStandin(std::string_view table_ref, const std::vector<File>& files,
                                const std::vector<std::string>& entrypoint) {
  return PushStandinImage(ctx::Background(), *daemon_, Rewritten(table_ref), files, entrypoint);
}

}  // namespace qo::schematools
