#include "internal/xpkg/build.h"

#include <algorithm>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "internal/xpkg/lint.h"
#include "lib/ctx/task_group.h"
#include "lib/oci/empty/empty.h"
#include "lib/oci/layer/layer.h"
#include "lib/oci/mutate/mutate.h"
#include "lib/tar/gzip.h"
#include "lib/tar/tar.h"
#include "lib/yaml/reader.h"
#include "lib/yaml/writer.h"

namespace qo::xpkg {

std::string Label(std::string_view digest) { return fmt::format("{}:{}", kAnnotationKey, digest); }

Result<v1::LayerPtr> Layer(const ctx::Ctx& ctx, std::string_view data, std::string_view name,
                           std::string_view annotation, int64_t size, int64_t mode, v1::ConfigFile& cfg) {
  QO_TRY(ctx.Check());
  tar::StringSink sink;
  sink.data().reserve(data.size() + 2048);
  tar::Writer tw(sink);
  tar::Header h;
  h.typeflag = tar::kTypeReg;
  h.name = std::string(name);
  h.mode = mode;
  h.size = size;
  Status st = tw.WriteHeader(h);
  if (st) st = tw.Write(data);
  if (st) st = tw.Close();
  if (!st) return Fail(Wrap(st.error(), "failed to create tar from stream"));
  // The uncompressed digest is taken on a thread of its own while the
  // compression (itself spread over several threads) and its digest run.
  v1::Hash diff_id;
  std::jthread diff_hasher([&] { diff_id = v1::SHA256(sink.data()); });
  auto gz = tar::GzipParallel(sink.data(), 1);
  if (!gz) return Fail(Wrap(gz.error(), "failed to create layer from tar"));
  v1::Hash digest = v1::SHA256(*gz);
  diff_hasher.join();
  int64_t gz_size = static_cast<int64_t>(gz->size());
  v1::LayerPtr l = oci::layer::FromBytes(std::move(*gz), {.media_type = std::string(v1::kDockerLayer),
                                                           .digest = digest,
                                                           .diff_id = diff_id,
                                                           .size = gz_size});
  if (!annotation.empty()) cfg.SetLabel(Label(digest.String()), annotation);
  return l;
}

Result<v1::ImagePtr> AnnotateImage(const ctx::Ctx& ctx, const v1::ImagePtr& img) {
  v1::ConfigFile cfg = QO_TRY(img->ConfigFile(ctx));
  std::vector<v1::LayerPtr> layers = QO_TRY(img->Layers(ctx));
  if (layers.empty()) return img;
  std::map<std::string, std::string> labels = cfg.Labels();
  std::vector<oci::mutate::Addendum> adds;
  for (const v1::LayerPtr& l : layers) {
    if (!l) return Fail(Wrap(New("unable to add a nil layer to the image"), "failed to build annotated image"));
    v1::Hash d = QO_TRY(l->Digest(ctx));
    oci::mutate::Addendum a{.layer = l, .media_type = std::string(v1::kDockerLayer)};
    if (auto it = labels.find(Label(d.String())); it != labels.end()) a.annotations[std::string(kAnnotationKey)] = it->second;
    adds.push_back(std::move(a));
  }
  v1::ImagePtr out = oci::mutate::Append(oci::empty::Image(), std::move(adds));
  out = oci::mutate::ConfigFile(out, std::move(cfg));
  out = oci::mutate::MediaType(out, std::string(v1::kDockerManifestSchema2));
  out = oci::mutate::ConfigMediaType(out, std::string(v1::kDockerConfigJSON));
  return out;
}

v1::ImagePtr EmptyBase() {
  static const v1::ImagePtr base = [] {
    auto cfg = v1::ConfigFile::Parse(R"({"rootfs":{"type":"layers","diff_ids":[]}})");
    v1::ImagePtr img = oci::mutate::ConfigFile(oci::empty::Image(), cfg ? *cfg : v1::ConfigFile());
    return oci::mutate::MediaType(img, std::string(v1::kDockerManifestSchema2));
  }();
  return base;
}

Result<Mutator::Mutated> SchemaMutator::Mutate(const ctx::Ctx& ctx, v1::ImagePtr img, v1::ConfigFile cfg) const {
  if (!schema_ || !schema_->Filesystem()) return Mutated{std::move(img), std::move(cfg)};
  SchemaParser fresh(schema_->Filesystem(), "", 0644);
  auto tarball = fresh.Generate();
  if (!tarball) return Fail(Wrap(tarball.error(), "failed to generate Schema tarball"));
  auto bytes = std::make_shared<const std::string>(std::move(*tarball));
  v1::LayerPtr l = oci::layer::FromOpener([bytes](const ctx::Ctx&) -> Result<v1::SourcePtr> {
    return v1::SourcePtr(std::make_unique<tar::StringSource>(*bytes));
  });
  if (!l) return Fail(Wrap(New("no layer"), "failed to convert tarball to v1.Layer"));
  auto digest = l->Digest(ctx);
  if (!digest) return Fail(Wrap(digest.error(), "failed to calculate layer digest"));
  cfg.SetLabel(Label(digest->String()), annotation_);
  v1::ImagePtr out = oci::mutate::AppendLayers(std::move(img), {l});
  if (auto m = out->Manifest(ctx); !m) return Fail(Wrap(m.error(), "failed to append Schema layer to image"));
  return Mutated{std::move(out), std::move(cfg)};
}

MutatorPtr NewSchemaMutator(std::shared_ptr<const SchemaParser> schema, std::string annotation) {
  return std::make_shared<SchemaMutator>(std::move(schema), std::move(annotation));
}

namespace {

// Frees objects on worker threads: freeing the object trees of a large
// package takes about as long as building them did.
void Discard(std::vector<Object> objs) {
  if (objs.size() < 16) return;
  size_t workers = std::max(1u, std::thread::hardware_concurrency());
  size_t groups = std::min(objs.size(), workers);
  (void)ctx::ParallelFor(ctx::Background(), groups, static_cast<int>(workers), [&](const ctx::Ctx&, size_t g) -> Status {
    for (size_t i = g; i < objs.size(); i += groups) Object gone = std::move(objs[i]);
    return Ok();
  });
}

}  // namespace

Result<std::string> Encode(const Package& pkg) {
  if (pkg.GetMeta().empty()) return Fail("not exactly one package meta type");
  // Each object is written on its own (in groups, on worker threads), then
  // the texts are joined in package order.
  std::vector<const Object*> objs = {&pkg.GetMeta().front()};
  for (const Object& o : pkg.GetObjects()) objs.push_back(&o);
  size_t workers = std::max(1u, std::thread::hardware_concurrency());
  size_t groups = std::min(objs.size(), workers * 2);
  std::vector<std::optional<Error>> errors(groups);
  std::vector<std::string> parts(objs.size());
  Status st = ctx::ParallelFor(ctx::Background(), groups, static_cast<int>(workers),
                               [&](const ctx::Ctx&, size_t g) -> Status {
                                 for (size_t i = g; i < objs.size(); i += groups) {
                                   auto text = yaml::JSONToYAML(objs[i]->JSON());
                                   if (!text) {
                                     errors[g] = text.error();
                                     return Ok();
                                   }
                                   parts[i] = std::move(*text);
                                 }
                                 return Ok();
                               });
  if (!st) return Fail(st.error());
  for (const auto& e : errors) {
    if (e) return Fail(Wrap(*e, "failed to build scheme for package encoder"));
  }
  size_t total = 4;
  for (const std::string& p : parts) total += p.size() + 4;
  std::string out;
  out.reserve(total);
  out += "---\n";
  for (const std::string& p : parts) {
    out += p;
    out += "---\n";
  }
  return out;
}

BuildOpt WithController(v1::ImagePtr img) {
  return [img = std::move(img)](BuildOptions& o) { o.base = img; };
}

Builder::Builder(BackendPtr package_backend, BackendPtr examples_backend, BackendPtr auth_backend,
                 BackendPtr helm_backend, PackageParser package_parser, ExamplesParser examples_parser,
                 std::vector<MutatorPtr> mutators)
    : package_backend_(std::move(package_backend)),
      examples_backend_(std::move(examples_backend)),
      auth_backend_(std::move(auth_backend)),
      helm_backend_(std::move(helm_backend)),
      package_parser_(std::move(package_parser)),
      examples_parser_(examples_parser),
      mutators_(std::move(mutators)) {}

namespace {

std::string StringAt(const json::Value& doc, std::initializer_list<const char*> path) {
  const json::Value* v = &doc;
  for (const char* k : path) {
    if (!v->is_object()) return "";
    auto it = v->find(k);
    if (it == v->end()) return "";
    v = &*it;
  }
  return v->is_string() ? v->get<std::string>() : "";
}

// Embeds the authentication extension read from `backend` into the first v1
// CRD of `group` named ProviderConfig.
Status EmbedAuth(const ctx::Ctx& ctx, Backend& backend, const std::string& group, Package& pkg) {
  auto fail = [](const Error& e) { return Fail(Wrap(e, "failed to parse auth")); };
  auto stream = backend.Init(ctx);
  if (!stream) return fail(stream.error());
  auto text = (*stream)->ReadAll();
  if (!text) return fail(text.error());
  auto doc = yaml::YAMLToJSON(*text);
  if (!doc) return fail(doc.error());
  if (doc->is_null()) return fail(New("EOF"));
  AuthExtension ext;
  if (Status st = json::DecodeInto(*doc, ext); !st) return fail(st.error());
  Object* target = nullptr;
  for (Object& o : pkg.MutableObjects()) {
    if (o.GVK() == kCRDV1 && StringAt(o.JSON(), {"spec", "group"}) == group &&
        StringAt(o.JSON(), {"spec", "names", "kind"}) == "ProviderConfig") {
      target = &o;
      break;
    }
  }
  if (target == nullptr) return Fail("failed to annotate auth");
  auto encoded = yaml::JSONToYAML(json::ToJSON(ext), {.sort_keys = false});
  if (!encoded) return fail(encoded.error());
  target->SetAnnotation(kAuthConfigAnnotation, *encoded);
  return Ok();
}

// Initialises an optional source: nothing when it is not set or reports
// that what it reads does not exist.
Result<StreamPtr> InitOptional(const ctx::Ctx& ctx, const BackendPtr& b) {
  if (!b) return StreamPtr();
  auto s = b->Init(ctx);
  if (!s) {
    if (Is(s.error(), fs::kNotExist)) return StreamPtr();
    return Fail(s.error());
  }
  return std::move(*s);
}

}  // namespace

Result<Built> Builder::Build(const ctx::Ctx& ctx, const std::vector<BuildOpt>& opts) const {
  BuildOptions bo{.base = EmptyBase()};
  for (const BuildOpt& o : opts) o(bo);
  if (!package_backend_) return Fail(Wrap(New("no package source"), "failed to initialize package parsing backend"));
  auto pkg_stream = package_backend_->Init(ctx);
  if (!pkg_stream) return Fail(Wrap(pkg_stream.error(), "failed to initialize package parsing backend"));
  auto examples = InitOptional(ctx, examples_backend_);
  if (!examples) return Fail(Wrap(examples.error(), "failed to initialize package parsing backend"));
  auto chart = InitOptional(ctx, helm_backend_);
  if (!chart) return Fail(Wrap(chart.error(), "failed to initialize helm backend"));

  auto parsed = package_parser_.Parse(ctx, **pkg_stream);
  if (!parsed) return Fail(Wrap(parsed.error(), "failed to parse package"));
  Package& pkg = *parsed;
  if (pkg.GetMeta().size() != 1) return Fail("not exactly one package meta type");
  const std::string kind = pkg.GetMeta()[0].GVK().kind;
  LinterPtr linter = QO_TRY(LinterFor(kind));
  if (kind == "Provider" && auth_backend_) {
    if (auto group = pkg.GetMeta()[0].Annotation(kAuthGroupAnnotation)) {
      QO_TRY(EmbedAuth(ctx, *auth_backend_, *group, pkg));
    }
  }
  if (Status st = linter->Lint(pkg); !st) return Fail(Wrap(st.error(), "failed to lint package"));

  auto base_cfg = bo.base->ConfigFile(ctx);
  if (!base_cfg) return Fail(Wrap(base_cfg.error(), "failed to get config file"));
  v1::ConfigFile cfg = std::move(*base_cfg);
  cfg.SetLabels({});

  auto stream = Encode(pkg);
  if (!stream) return Fail(Wrap(stream.error(), "failed to get config file"));
  // Only the metadata is needed from here on: the other objects are freed
  // while the layers are made.
  std::jthread freer([objs = std::move(pkg.MutableObjects())]() mutable { Discard(std::move(objs)); });
  std::vector<v1::LayerPtr> layers;
  layers.push_back(QO_TRY(Layer(ctx, *stream, kStreamFile, kPackageAnnotation,
                                static_cast<int64_t>(stream->size()), 0644, cfg)));

  if (*examples) {
    auto text = (*examples)->ReadAll();
    if (!text) return Fail(Wrap(text.error(), "failed to parse examples"));
    if (auto ex = examples_parser_.Parse(ctx, examples->get()); !ex) {
      return Fail(Wrap(ex.error(), "failed to parse examples"));
    }
    layers.push_back(QO_TRY(Layer(ctx, *text, kExamplesFile, kExamplesAnnotation,
                                  static_cast<int64_t>(text->size()), 0644, cfg)));
  }

  if (kind == "Controller" || kind == "AddOn") {
    if (!*chart) return Fail("package requires a helm chart");
    auto data = (*chart)->ReadAll();
    if (!data) return Fail(Wrap(data.error(), "failed to read helm chart"));
    auto l = Layer(ctx, *data, kHelmChartFile, kHelmAnnotation, static_cast<int64_t>(data->size()), 0644, cfg);
    if (!l) return Fail(Wrap(l.error(), "failed to create helm layer"));
    layers.push_back(std::move(*l));
  }

  v1::ImagePtr img = bo.base;
  for (const MutatorPtr& m : mutators_) {
    if (!m) continue;
    auto r = m->Mutate(ctx, img, std::move(cfg));
    if (!r) return Fail(Wrap(r.error(), "failed to apply mutator"));
    img = std::move(r->image);
    cfg = std::move(r->config);
  }

  img = oci::mutate::AppendLayers(img, std::move(layers));
  if (auto m = img->Manifest(ctx); !m) return Fail(Wrap(m.error(), "failed to build image"));
  json::OrderedValue section = json::OrderedValue::object();
  if (auto it = cfg.Raw().find("config"); it != cfg.Raw().end()) section = *it;
  auto out = oci::mutate::Config(ctx, img, [&](v1::ConfigFile& c) { c.MutableRaw()["config"] = section; });
  if (!out) return Fail(Wrap(out.error(), "failed to mutate config"));
  return Built{std::move(*out), pkg.GetMeta()[0]};
}

}  // namespace qo::xpkg
