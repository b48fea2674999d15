/*
 * Writes sample package folders into a filesystem given by the caller and turns them into built or
 * pushed packages. The Write functions lay out YAML text through Put, with CRD generating schemas
 * of adjustable size. FolderBuilder maps such a folder to the sources of a Builder, and the folder
 * should be filled before Build runs, as PushProvider does. Both push functions label layers by
 * digest and end in Push, which annotates the image, uploads it and reads the layer digests back
 * from its manifest. The first failing step returns its error, and files written before it stay in
 * place.
 */
#include "internal/xpkg/xpkgtest/fixtures.h"

#include <fmt/format.h>

#include "lib/oci/layer/layer.h"
#include "lib/oci/mutate/mutate.h"
#include "lib/oci/name/name.h"
#include "lib/oci/remote/remote.h"

namespace qo::xpkg::xpkgtest {

namespace {

Status Put(fs::Fs& fsys, std::string_view path, std::string_view text) {
  QO_TRY(fsys.MkdirAll(fs::Dir(path), 0755));
  return fs::WriteFile(fsys, path, text, 0644);
}

// Changes ASCII A to Z and nothing else, independent of the locale; bytes of other characters pass
// through as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// The plural is the lowercased kind plus "s", and the object's name is built from it as Kubernetes
// requires of a CRD, plural.group. Kind Resource007 in svc0.acme.example.io gives
// resource007s.svc0.acme.example.io.
std::string CRD(std::string_view group, std::string_view kind, int properties) {
  std::string plural = Lower(kind) + "s";
  std::string props;
  for (int i = 0; i < properties; ++i) {
    // Numbering starts at 0, so two properties are setting0 and setting1. Each entry carries its
    // own indentation and final newline because it is pasted into the YAML below as a finished
    // block.
    props += fmt::format(
        "                    setting{0}:\n"
        "                      description: Setting{0} configures how the {1} treats its {0}th option; changing it\n"
        "                        replaces the external resource.\n"
        "                      type: string\n",
        i, kind);
  }
  // This literal is a format string: names in single braces are filled in, and a brace meant for
  // the YAML has to be doubled, as in the status subresource, which comes out as {}. The props
  // placeholder sits at column 0 because its entries are already indented; with zero properties it
  // adds no text and the type line follows directly.
  return fmt::format(R"(---
apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  annotations:
    controller-gen.kubebuilder.io/version: v0.16.0
  name: {plural}.{group}
spec:
  group: {group}
  names:
    categories:
    - crossplane
    - managed
    - acme
    kind: {kind}
    listKind: {kind}List
    plural: {plural}
    singular: {singular}
  scope: Cluster
  versions:
  - additionalPrinterColumns:
    - jsonPath: .status.conditions[?(@.type=='Ready')].status
      name: READY
      type: string
    name: v1beta1
    schema:
      openAPIV3Schema:
        description: A {kind} is a managed resource of the Acme cloud.
        properties:
          apiVersion:
            type: string
          kind:
            type: string
          metadata:
            type: object
          spec:
            properties:
              forProvider:
                properties:
{props}                type: object
              providerConfigRef:
                default:
                  name: default
                properties:
                  name:
                    type: string
                required:
                - name
                type: object
            required:
            - forProvider
            type: object
          status:
            properties:
              conditions:
                items:
                  properties:
                    lastTransitionTime:
                      format: date-time
                      type: string
                    status:
                      type: string
                    type:
                      type: string
                  type: object
                type: array
                x-kubernetes-list-map-keys:
                - type
                x-kubernetes-list-type: map
            type: object
        required:
        - spec
        type: object
    served: true
    storage: true
    subresources:
      status: {{}}
)",
                     fmt::arg("plural", plural), fmt::arg("group", group), fmt::arg("kind", kind),
                     fmt::arg("singular", Lower(kind)), fmt::arg("props", props));
}

// Files are written with fixed names or names derived from the loop index, so equal options give
// an equal folder. Files left by an earlier call with more CRDs are not removed.
Status WriteProvider(fs::Fs& fsys, std::string_view dir, const ProviderOptions& opts) {
  std::string d(dir);
  // The placeholder ends the description line, so the auth text has to begin with its own newline
  // and the four spaces that place it among the annotations. Without auth it is empty and the line
  // ends there.
  QO_TRY(Put(fsys, d + "/crossplane.yaml", fmt::format(R"(apiVersion: meta.pkg.crossplane.io/v1
kind: Provider
metadata:
  name: provider-acme
  annotations:
    meta.crossplane.io/maintainer: Acme Platform Team <platform@acme.example.io>
    meta.crossplane.io/source: github.com/acme/provider-acme
    meta.crossplane.io/description: Manages Acme cloud resources.{}
spec:
  crossplane:
    version: ">=v1.14.0-0"
  controller:
    image: xpkg.acme.example.io/acme/provider-acme-controller:v0.4.2
)",
                                                         opts.auth ? "\n    auth.morvane.io/group: acme.example.io"
                                                                   : "")));
  // Written whatever the options say, with a fixed three properties, so a count of zero CRDs still
  // leaves one in the folder.
  QO_TRY(Put(fsys, d + "/crds/acme.example.io_providerconfigs.yaml", CRD("acme.example.io", "ProviderConfig", 3)));
  for (int i = 0; i < opts.crds; ++i) {
    // The index is padded to three digits and the groups repeat after seven. For i = 8 this gives
    // kind Resource008 in svc1.acme.example.io, stored as
    // crds/svc1.acme.example.io_resource008s.yaml.
    std::string kind = fmt::format("Resource{:03}", i);
    std::string group = fmt::format("svc{}.acme.example.io", i % 7);
    QO_TRY(Put(fsys, fmt::format("{}/crds/{}_{}s.yaml", d, group, Lower(kind)), CRD(group, kind, opts.properties)));
  }
  if (opts.auth) {
    // Plain text, not a format string, so braces added here would not need doubling.
    QO_TRY(Put(fsys, d + "/auth.yaml", R"(version: v1
discriminant: spec.credentials.source
sources:
- name: Secret
  docs: |
    Store the API key in a secret.
  additionalResources:
  - type: Secret
    ref: spec.credentials.secretRef
  showFields:
  - spec.credentials.secretRef
- name: InjectedIdentity
  docs: Use the identity of the pod.
)"));
  }
  if (opts.examples) {
    // Matches the first CRD of the loop above in group, version, kind and setting0. That CRD
    // exists when crds and properties are both at least 1, but the example is written regardless.
    QO_TRY(Put(fsys, d + "/examples/resource000.yaml", R"(apiVersion: svc0.acme.example.io/v1beta1
kind: Resource000
metadata:
  name: example
spec:
  forProvider:
    setting0: a
)"));
  }
  return Ok();
}

Status WriteConfiguration(fs::Fs& fsys, std::string_view dir) {
  std::string d(dir);
  // The dependencies cover two notations: the short provider and function keys, and the explicit
  // form with apiVersion, kind and package. One version is an exact tag, the others are ranges.
  QO_TRY(Put(fsys, d + "/crossplane.yaml", R"(apiVersion: meta.pkg.crossplane.io/v1
kind: Configuration
metadata:
  name: platform-ref-acme
spec:
  crossplane:
    version: ">=v1.14.1-0"
  dependsOn:
  - provider: xpkg.acme.example.io/acme/provider-acme
    version: ">=v0.4.0"
  - function: xpkg.acme.example.io/acme/function-patch-and-transform
    version: v0.7.0
  - apiVersion: pkg.crossplane.io/v1
    kind: Configuration
    package: xpkg.acme.example.io/acme/configuration-network
    version: ">=v1.0.0"
)"));
  for (std::string_view name : {"cluster", "network"}) {
    std::string kind = name == "cluster" ? "XCluster" : "XNetwork";
    // Argument 0 is the short name and argument 1 the kind, so "cluster" yields
    // xclusters.platform.acme.example.io with kind XCluster. The metadata name has to stay equal
    // to plural.group.
    QO_TRY(Put(fsys, fmt::format("{}/apis/{}/definition.yaml", d, name), fmt::format(R"(apiVersion: apiextensions.crossplane.io/v1
kind: CompositeResourceDefinition
metadata:
  name: x{0}s.platform.acme.example.io
spec:
  group: platform.acme.example.io
  names:
    kind: {1}
    plural: x{0}s
  versions:
  - name: v1alpha1
    served: true
    referenceable: true
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec:
            type: object
            properties:
              region:
                type: string
)",
                                                                                        name, kind)));
    // The compositeTypeRef repeats the group, version and kind of the definition written just
    // before; a change to one has to be made in both, and in the example below.
    QO_TRY(Put(fsys, fmt::format("{}/apis/{}/composition.yaml", d, name), fmt::format(R"(apiVersion: apiextensions.crossplane.io/v1
kind: Composition
metadata:
  name: x{0}s.platform.acme.example.io
spec:
  compositeTypeRef:
    apiVersion: platform.acme.example.io/v1alpha1
    kind: {1}
  mode: Pipeline
  pipeline:
  - step: patch-and-transform
    functionRef:
      name: acme-function-patch-and-transform
)",
                                                                                         name, kind)));
  }
  QO_TRY(Put(fsys, d + "/examples/cluster.yaml", R"(apiVersion: platform.acme.example.io/v1alpha1
kind: XCluster
metadata:
  name: example
spec:
  region: eu-1
)"));
  return Ok();
}

Status WriteFunction(fs::Fs& fsys, std::string_view dir) {
  std::string d(dir);
  QO_TRY(Put(fsys, d + "/crossplane.yaml", R"(apiVersion: meta.pkg.crossplane.io/v1beta1
kind: Function
metadata:
  name: function-patch-and-transform
spec:
  crossplane:
    version: ">=v1.14.0"
)"));
  // The input schema is an ordinary CRD, but it goes under input/ instead of the crds/ folder that
  // the provider uses.
  return Put(fsys, d + "/input/input.yaml", CRD("pt.fn.acme.example.io", "Resources", 2));
}

Status WriteController(fs::Fs& fsys, std::string_view dir, bool chart) {
  std::string d(dir);
  // The metadata declares Helm packaging whether or not a chart is written, so `chart` does not
  // alter this file.
  QO_TRY(Put(fsys, d + "/crossplane.yaml", R"(apiVersion: meta.pkg.morvane.io/v1alpha1
kind: Controller
metadata:
  name: argo-events
spec:
  packagingType: Helm
  helm:
    releaseName: argo-events
    releaseNamespace: argo
)"));
  QO_TRY(Put(fsys, d + "/crds/events.yaml", CRD("argoproj.io", "EventBus", 2)));
  if (chart) QO_TRY(Put(fsys, d + "/helm/chart.tgz", std::string("\x1f\x8b\x08\x00fake-chart", 14)));
  return Ok();
}

// The sources share one filesystem pointer and differ in path and filters. The mutators are moved
// into the Builder, so the caller's list is used up when it was passed by move.
Result<Builder> FolderBuilder(fs::FsPtr fsys, std::string dir, std::vector<MutatorPtr> mutators) {
  PackageParser parser = QO_TRY(NewPackageParser());
  // The filters keep the examples and auth.yaml out of the package's own YAML, since each of them
  // is given to the Builder as a separate source. A new kind of special file in the folder needs a
  // filter here as well.
  return Builder(NewFolderSource(fsys, dir, {SkipNotYAML(), SkipContains("/examples"), SkipContains("auth.yaml")}),
                 NewFolderSource(fsys, dir + "/examples", {SkipNotYAML()}), NewFileSource(fsys, dir + "/auth.yaml"),
                 NewFileSource(fsys, dir + "/helm/chart.tgz"), std::move(parser), ExamplesParser{},
                 std::move(mutators));
}

namespace {

// Uploads the annotated image and finds its layers by role. A role that no layer carries leaves
// its digest empty, and if several layers share a role the last one wins.
Result<PushedPackage> Push(const ctx::Ctx& ctx, const std::string& ref, const v1::ImagePtr& img) {
  v1::ImagePtr annotated = QO_TRY(AnnotateImage(ctx, img));
  auto parsed = QO_TRY(name::ParseReference(ref));
  QO_TRY_WRAP(remote::Write(ctx, parsed, *annotated), fmt::format("pushing {}", ref));
  PushedPackage out{.ref = ref};
  // The manifest is taken from the annotated image, the same one that was uploaded, so the digests
  // describe what the registry received. Layers without the annotation are passed over.
  for (const v1::Descriptor& l : QO_TRY(annotated->Manifest(ctx)).layers) {
    auto role = l.annotations.find(std::string(kAnnotationKey));
    if (role == l.annotations.end()) continue;
    if (role->second == kPackageAnnotation) out.base = l.digest.String();
    if (role->second.starts_with(kSchemaAnnotationPrefix)) out.schema = l.digest.String();
  }
  return out;
}

}  // namespace

Result<PushedPackage> PushProvider(const ctx::Ctx& ctx, const std::string& ref, int crds, bool schema) {
  auto fsys = fs::NewMemMapFs();
  // Properties, auth and examples keep their defaults, so the folder holds crds + 1 CRDs of which
  // one is the ProviderConfig.
  QO_TRY(WriteProvider(*fsys, "provider", {.crds = crds}));
  Builder b = QO_TRY(FolderBuilder(fsys, "provider"));
  Built built = QO_TRY(b.Build(ctx));
  v1::ImagePtr img = built.image;
  if (schema) {
    v1::LayerPtr models = QO_TRY(oci::layer::FromEntries(
        {{.path = "models/thing.json", .content = R"({"type":"object","properties":{"spec":{"type":"object"}}})"}}));
    // The label's key is made from the layer's digest, so the digest has to be known before the
    // image can be labelled. The value is what marks the layer as a schema.
    v1::Hash digest = QO_TRY(models->Digest(ctx));
    img = oci::mutate::AppendLayers(img, {models});
    img = QO_TRY(oci::mutate::Labels(ctx, img, {{Label(digest.String()), "schema.json"}}));
  }
  return Push(ctx, ref, img);
}

Result<PushedPackage> PushBaseLayer(const ctx::Ctx& ctx, const std::string& ref, std::string blob) {
  // The blob as it is, its digest standing in for its diff ID: nothing that
  // reads packages checks that, and the real one takes unpacking it all.
  v1::LayerPtr base = v1::BlobLayer(std::move(blob), std::string(v1::kDockerLayer));
  v1::Hash digest = QO_TRY(base->Digest(ctx));
  // Starting from the empty base makes the blob the image's one appended layer. It gets the
  // package label next, so Push reports its digest as base and leaves schema empty.
  v1::ImagePtr img = oci::mutate::AppendLayers(EmptyBase(), {base});
  img = QO_TRY(oci::mutate::Labels(ctx, img, {{Label(digest.String()), std::string(kPackageAnnotation)}}));
  return Push(ctx, ref, img);
}

}  // namespace qo::xpkg::xpkgtest
