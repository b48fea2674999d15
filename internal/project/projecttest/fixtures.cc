/*
 * Turns a set of options into a project tree on disk, with YAML filled in from templates and
 * runtime images made from fixed seeds. WriteProject drives everything; the text helpers only
 * return strings and touch no files. What holds the tree together is agreement on names: the XRD,
 * composition and example of one index share a kind and group, and the project file's tarball
 * prefixes must match where the archives are written. The first failing step ends the write and
 * leaves the earlier files in place.
 */
#include "internal/project/projecttest/fixtures.h"

#include <fmt/format.h>

#include "lib/ctx/ctx.h"
#include "lib/fs/fs.h"
#include "lib/oci/mutate/mutate.h"
#include "lib/oci/random/random.h"
#include "lib/oci/tarball/tarball.h"

namespace qo::project::projecttest {

namespace v1 = qo::oci::v1;

namespace {

// Index 0 gives the kind "XDemo0" and, below, the plural "xdemo0s". The plural also names the
// folders under /apis and /examples, so a change here moves files too.
std::string Kind(int i) { return fmt::format("XDemo{}", i); }
std::string Plural(int i) { return fmt::format("xdemo{}s", i); }

// The property lines carry their own indentation, 16 spaces, to sit under the last "properties:"
// of the template. Example sets field0, so that field is declared only when `properties` is at
// least 1.
std::string XRD(int i, int properties) {
  std::string props;
  for (int p = 0; p < properties; ++p) {
    props += fmt::format(
        "                field{}:\n"
        "                  type: string\n"
        "                  description: Setting number {} of the demo resource.\n",
        p, p);
  }
  return fmt::format(
      "apiVersion: apiextensions.crossplane.io/v2\n"
      "kind: CompositeResourceDefinition\n"
      "metadata:\n"
      "  name: {plural}.demo.example.io\n"
      "spec:\n"
      "  group: demo.example.io\n"
      "  names:\n"
      "    kind: {kind}\n"
      "    plural: {plural}\n"
      "  scope: Namespaced\n"
      "  versions:\n"
      "  - name: v1alpha1\n"
      "    served: true\n"
      "    referenceable: true\n"
      "    schema:\n"
      "      openAPIV3Schema:\n"
      "        type: object\n"
      "        properties:\n"
      "          spec:\n"
      "            type: object\n"
      "            properties:\n"
      "              parameters:\n"
      "                type: object\n"
      "                properties:\n"
      "{props}",
      fmt::arg("kind", Kind(i)), fmt::arg("plural", Plural(i)), fmt::arg("props", props));
}

// `fn_package` must already be in the dashed form that WriteProject computes; it is pasted in
// unchanged. The referenced version v1alpha1 is the one version XRD declares.
std::string Composition(int i, const std::string& fn_package) {
  return fmt::format(
      "apiVersion: apiextensions.crossplane.io/v1\n"
      "kind: Composition\n"
      "metadata:\n"
      "  name: {plural}.demo.example.io\n"
      "spec:\n"
      "  compositeTypeRef:\n"
      "    apiVersion: demo.example.io/v1alpha1\n"
      "    kind: {kind}\n"
      "  mode: Pipeline\n"
      "  pipeline:\n"
      "  - step: compose\n"
      "    functionRef:\n"
      "      name: {fn}\n",
      fmt::arg("kind", Kind(i)), fmt::arg("plural", Plural(i)), fmt::arg("fn", fn_package));
}

std::string Example(int i) {
  return fmt::format(
      "apiVersion: demo.example.io/v1alpha1\n"
      "kind: {}\n"
      "metadata:\n"
      "  name: example-{}\n"
      "  namespace: default\n"
      "spec:\n"
      "  parameters:\n"
      "    field0: hello\n",
      Kind(i), i);
}

// Each tarball pathPrefix stops before the architecture. For fn-0 it is "functions/fn-0/runtime",
// and WriteProject adds "-amd64.tar" or the like to the same path, so the two must change
// together.
std::string ProjectFile(const ProjectOptions& o) {
  std::string out = fmt::format(
      "apiVersion: {}\n"
      "kind: Project\n"
      "metadata:\n"
      "  name: {}\n"
      "spec:\n"
      "  repository: {}\n"
      "  maintainer: Demo Maintainers <demo@example.io>\n"
      "  source: https://example.io/demo\n"
      "  license: Apache-2.0\n"
      "  description: A project for tests.\n",
      o.api_version, o.name, o.repository);
  out += "  architectures:\n";
  for (const auto& a : o.architectures) out += "  - " + a + "\n";
  out += "  schemas:\n    languages:\n";
  for (const auto& l : o.languages) out += "    - " + l + "\n";
  // Without functions the key is left out altogether rather than written with no entries.
  if (o.functions > 0) {
    out += "  functions:\n";
    for (int f = 0; f < o.functions; ++f) {
      out += fmt::format(
          "  - source: Tarball\n"
          "    tarball:\n"
          "      name: fn-{0}\n"
          "      pathPrefix: functions/fn-{0}/runtime\n",
          f);
    }
  }
  return out;
}

}  // namespace

Status WriteProject(const std::string& dir, const ProjectOptions& o) {
  ctx::Ctx bg = ctx::Background();
  // Paths given to `fsys` start at "/" but land below `dir`. The folder itself is made through the
  // plain OS filesystem.
  auto fsys = fs::NewBasePathFs(fs::NewOsFs(), dir);
  QO_TRY(fs::NewOsFs()->MkdirAll(dir, 0755));
  QO_TRY(fs::WriteFile(*fsys, "/morvane.yaml", ProjectFile(o), 0644));
  // The compositions call the first function by the name its package gets
  // on a control plane: the DNS label of its repository path, where "/"
  // becomes "-" and "_" is dropped ("xpkg.example.io/acme/demo" calls
  // "acme-demofn-0").
  std::string fn_package = o.repository.substr(o.repository.find('/') + 1) + "fn-0";
  // Dots become dashes too. A repository without "/" is kept whole, because npos + 1 wraps around
  // to 0 in the substr above.
  for (char& c : fn_package) {
    if (c == '/' || c == '.') c = '-';
  }
  for (int i = 0; i < o.compositions; ++i) {
    std::string folder = fmt::format("/apis/{}", Plural(i));
    QO_TRY(fsys->MkdirAll(folder, 0755));
    QO_TRY(fs::WriteFile(*fsys, folder + "/definition.yaml", XRD(i, o.properties), 0644));
    QO_TRY(fs::WriteFile(*fsys, folder + "/composition.yaml", Composition(i, fn_package), 0644));
    if (o.examples) {
      // The replace edits `folder` in place, turning "/apis/xdemo0s" into "/examples/xdemo0s" for
      // this line and the next. It therefore has to come after the definition and composition are
      // written.
      QO_TRY(fsys->MkdirAll(folder.replace(0, 5, "/examples"), 0755));
      QO_TRY(fs::WriteFile(*fsys, folder + "/example.yaml", Example(i), 0644));
    }
  }
  for (int f = 0; f < o.functions; ++f) {
    std::string folder = fmt::format("/functions/fn-{}", f);
    QO_TRY(fsys->MkdirAll(folder, 0755));
    for (size_t a = 0; a < o.architectures.size(); ++a) {
      const std::string& arch = o.architectures[a];
      // The seed depends on position only: function 1 with its first architecture gets 1016. Seeds
      // stay distinct between functions for up to 16 architectures.
      v1::ImagePtr img = oci::random::Image(o.runtime_size, 1, 1000 + f * 16 + a);
      img = QO_TRY(oci::mutate::Platform(bg, img, v1::Platform{.architecture = arch, .os = "linux"}));
      // This writer takes a path rather than `fsys`, so `dir` is joined on by hand.
      QO_TRY(oci::tarball::WriteToFile(bg, fs::Join(dir, folder + "/runtime-" + arch + ".tar"), {{img, {}}}));
    }
  }
  return Ok();
}

}  // namespace qo::project::projecttest
