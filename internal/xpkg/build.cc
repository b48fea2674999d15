/*
 * Builds package images from metadata, objects, examples and charts. Builder::Build parses the
 * package source in parts, encodes the objects on the parser's workers, lints, and writes
 * everything into one tar layer; examples and chart layers follow, the mutators run, and the image
 * is put together. One v1::ConfigFile travels through all these steps and collects a label for
 * each annotated layer, keyed by the layer's digest. AnnotateImage later reads such labels back
 * and turns them into layer annotations, and Encode gives the package text as one string.
 */
#include "internal/xpkg/build.h"

#include <algorithm>
#include <deque>
#include <span>
#include <optional>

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

// The config label under which a layer's annotation is kept. Writers and AnnotateImage must build
// the key in the same way, or the annotation is not found again.
std::string Label(std::string_view digest) { return fmt::format("{}:{}", kAnnotationKey, digest); }

namespace {

// What a tar writer writes, kept as pieces instead of one string: small
// writes (headers, padding, separators) are copied, larger ones are lent by
// the caller, who keeps them alive while the pieces are used.
class PiecesSink : public tar::Sink {
 public:
  // Writes of 512, 4, 5000 and 4 bytes give three pieces, of 516, 5000 and 4 bytes. The gathered
  // bytes are sealed before a large write is added, which keeps the pieces in writing order.
  Status Write(std::string_view data) override {
    if (data.size() < kLend) {
      current_.append(data);
      return Ok();
    }
    Seal();
    views_.push_back(data);
    return Ok();
  }
  // Seals the small writes still being gathered, without which the end of the archive would be
  // lost. The views point into this sink and into the lent texts, so both must outlive their use.
  std::vector<std::string_view> Pieces() {
    Seal();
    return views_;
  }

 private:
  static constexpr size_t kLend = 4096;
  void Seal() {
    if (current_.empty()) return;
    // A deque keeps its elements in place when it grows, which the views depend on. In a vector
    // the strings would move, and a short string holds its characters inside itself.
    owned_.push_back(std::move(current_));
    current_.clear();
    views_.push_back(owned_.back());
  }
  std::string current_;
  std::deque<std::string> owned_;
  std::vector<std::string_view> views_;
};

// The layer of a finished tar archive held in pieces: its uncompressed
// digest is taken on a worker while it is compressed (itself on several
// workers), without the archive ever being one string.
Result<v1::LayerPtr> LayerFromPieces(const ctx::Ctx& ctx, const std::vector<std::string_view>& tar,
                                     std::string_view annotation, v1::ConfigFile& cfg) {
  // Filled by the worker and read only after the group has been waited for, so it needs no lock.
  v1::Hash diff_id;
  Result<std::string> gz = std::string();
  {
    ctx::TaskGroup group(ctx);
    group.Go([&](const ctx::Ctx&) -> Status {
      v1::Hasher h;
      for (std::string_view p : tar) h.Update(p);
      diff_id = h.Sum();
      return Ok();
    });
    // Runs on the calling thread while the worker hashes the same pieces; both only read them. A
    // failure is looked at after the wait, so that the worker never outlasts the variables it
    // refers to.
    gz = tar::GzipParallel(std::span<const std::string_view>(tar), 1);
    (void)group.Wait();
  }
  if (!gz) return Fail(Wrap(gz.error(), "failed to create layer from tar"));
  // An image names a layer by the hash of its compressed bytes and lists the hash of the
  // uncompressed tar in its config, so both are needed. Digest and size are taken before the bytes
  // are moved into the layer.
  v1::Hash digest = v1::SHA256(*gz);
  int64_t gz_size = static_cast<int64_t>(gz->size());
  v1::LayerPtr l = oci::layer::FromBytes(std::move(*gz), {.media_type = std::string(v1::kDockerLayer),
                                                           .digest = digest,
                                                           .diff_id = diff_id,
                                                           .size = gz_size});
  // The label can be set only now, since its key contains the digest. An empty annotation leaves
  // the config unchanged.
  if (!annotation.empty()) cfg.SetLabel(Label(digest.String()), annotation);
  return l;
}

// The size stands in the header ahead of the content, so it must equal the number of bytes written
// afterwards.
tar::Header FileHeader(std::string_view name, int64_t size, int64_t mode) {
  tar::Header h;
  h.typeflag = tar::kTypeReg;
  h.name = std::string(name);
  h.mode = mode;
  h.size = size;
  return h;
}

}  // namespace

Result<v1::LayerPtr> Layer(const ctx::Ctx& ctx, std::string_view data, std::string_view name,
                           std::string_view annotation, int64_t size, int64_t mode, v1::ConfigFile& cfg) {
  QO_TRY(ctx.Check());
  tar::StringSink sink;
  // Room for the tar framing: a 512-byte header, up to 511 bytes of padding and 1024 bytes of end
  // blocks make 2047 at most, so the buffer need not grow.
  sink.data().reserve(data.size() + 2048);
  tar::Writer tw(sink);
  Status st = tw.WriteHeader(FileHeader(name, size, mode));
  // Each step runs only if the one before succeeded, so st holds the first failure.
  if (st) st = tw.Write(data);
  if (st) st = tw.Close();
  if (!st) return Fail(Wrap(st.error(), "failed to create tar from stream"));
  return LayerFromPieces(ctx, {sink.data()}, annotation, cfg);
}

// Builds the image anew from an empty one, adding each layer with the annotation that its label in
// the config records. An image without layers is returned as it is.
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
    // A layer without a label is still added, only without an annotation.
    if (auto it = labels.find(Label(d.String())); it != labels.end()) a.annotations[std::string(kAnnotationKey)] = it->second;
    adds.push_back(std::move(a));
  }
  v1::ImagePtr out = oci::mutate::Append(oci::empty::Image(), std::move(adds));
  // The original config is put in after the layers were appended, so that it replaces the one that
  // appending produced and keeps its labels.
  out = oci::mutate::ConfigFile(out, std::move(cfg));
  out = oci::mutate::MediaType(out, std::string(v1::kDockerManifestSchema2));
  out = oci::mutate::ConfigMediaType(out, std::string(v1::kDockerConfigJSON));
  return out;
}

v1::ImagePtr EmptyBase() {
  // Made once, on the first call, and shared by every build that names no base of its own. The
  // config is spelled out so that it has a rootfs with an empty list of layers.
  static const v1::ImagePtr base = [] {
    auto cfg = v1::ConfigFile::Parse(R"({"rootfs":{"type":"layers","diff_ids":[]}})");
    v1::ImagePtr img = oci::mutate::ConfigFile(oci::empty::Image(), cfg ? *cfg : v1::ConfigFile());
    return oci::mutate::MediaType(img, std::string(v1::kDockerManifestSchema2));
  }();
  return base;
}

Result<Mutator::Mutated> SchemaMutator::Mutate(const ctx::Ctx& ctx, v1::ImagePtr img, v1::ConfigFile cfg) const {
  // With no schema to add, image and config pass through unchanged, so the mutator can stay in the
  // list.
  if (!schema_ || !schema_->Filesystem()) return Mutated{std::move(img), std::move(cfg)};
  SchemaParser fresh(schema_->Filesystem(), "", 0644);
  auto tarball = fresh.Generate();
  if (!tarball) return Fail(Wrap(tarball.error(), "failed to generate Schema tarball"));
  // The opener shares ownership of the tarball, which therefore lives as long as the layer that
  // may open it again; each opening gets a new source.
  auto bytes = std::make_shared<const std::string>(std::move(*tarball));
  v1::LayerPtr l = oci::layer::FromOpener([bytes](const ctx::Ctx&) -> Result<v1::SourcePtr> {
    return v1::SourcePtr(std::make_unique<tar::StringSource>(*bytes));
  });
  if (!l) return Fail(Wrap(New("no layer"), "failed to convert tarball to v1.Layer"));
  auto digest = l->Digest(ctx);
  if (!digest) return Fail(Wrap(digest.error(), "failed to calculate layer digest"));
  // The label goes into the config handed back, not into the image; Build copies it into the image
  // at the end.
  cfg.SetLabel(Label(digest->String()), annotation_);
  v1::ImagePtr out = oci::mutate::AppendLayers(std::move(img), {l});
  // AppendLayers returns no error of its own, so the manifest is asked for here to bring a failure
  // to light.
  if (auto m = out->Manifest(ctx); !m) return Fail(Wrap(m.error(), "failed to append Schema layer to image"));
  return Mutated{std::move(out), std::move(cfg)};
}

MutatorPtr NewSchemaMutator(std::shared_ptr<const SchemaParser> schema, std::string annotation) {
  return std::make_shared<SchemaMutator>(std::move(schema), std::move(annotation));
}

Result<std::string> Encode(const Package& pkg) {
  if (pkg.GetMeta().empty()) return Fail("not exactly one package meta type");
  // Each object is written on its own (in groups, on worker threads), then
  // the texts are joined in package order.
  std::vector<const Object*> objs = {&pkg.GetMeta().front()};
  for (const Object& o : pkg.GetObjects()) objs.push_back(&o);
  size_t workers = static_cast<size_t>(ctx::Workers());
  // At most two groups per worker, and never more groups than objects.
  size_t groups = std::min(objs.size(), workers * 2);
  std::vector<std::optional<Error>> errors(groups);
  std::vector<std::string> parts(objs.size());
  Status st = ctx::ParallelFor(ctx::Background(), groups, static_cast<int>(workers),
                               [&](const ctx::Ctx&, size_t g) -> Status {
                                 // Each group takes every groups-th object: with 10 objects in 4
                                 // groups, group 1 encodes 1, 5 and 9. No index belongs to two
                                 // groups, so the results are written without a lock.
                                 for (size_t i = g; i < objs.size(); i += groups) {
                                   auto text = yaml::JSONToYAML(objs[i]->JSON());
                                   if (!text) {
                                     // The error is stored and the task still succeeds, so the
                                     // other groups run on. The scan below then picks the lowest
                                     // failing group, whatever the timing of the threads.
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
  // The exact length: a separator has 4 bytes, so texts of 10 and 20 bytes need 4 + 14 + 24 = 42.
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

// Null backends are accepted here. Build fails without a package source, treats the other sources
// as absent, and asks for a chart only where the package's kind needs one.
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

// Gives an empty string when a step of the path is missing, when something on the way is not an
// object, or when the end is not a string; callers cannot tell these cases from a value that is
// empty.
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
// CRD of `group` named ProviderConfig among `candidates`.
Status EmbedAuth(const ctx::Ctx& ctx, Backend& backend, const std::string& group,
                 const std::vector<Object*>& candidates) {
  auto fail = [](const Error& e) { return Fail(Wrap(e, "failed to parse auth")); };
  auto stream = backend.Init(ctx);
  if (!stream) return fail(stream.error());
  auto text = (*stream)->ReadAll();
  if (!text) return fail(text.error());
  auto doc = yaml::YAMLToJSON(*text);
  if (!doc) return fail(doc.error());
  // An empty file reads as a null document and is reported as an early end of input, before
  // decoding is tried.
  if (doc->is_null()) return fail(New("EOF"));
  AuthExtension ext;
  if (Status st = json::DecodeInto(*doc, ext); !st) return fail(st.error());
  Object* target = nullptr;
  for (Object* o : candidates) {
    if (o->GVK() == kCRDV1 && StringAt(o->JSON(), {"spec", "group"}) == group &&
        StringAt(o->JSON(), {"spec", "names", "kind"}) == "ProviderConfig") {
      target = o;
      break;
    }
  }
  if (target == nullptr) return Fail("failed to annotate auth");
  // The text comes from the decoded extension and not from the file, so what the type does not
  // hold is dropped; keys keep the order in which ToJSON gives them.
  auto encoded = yaml::JSONToYAML(json::ToJSON(ext), {.sort_keys = false});
  if (!encoded) return fail(encoded.error());
  // Changes the caller's object in place, so that object must not be encoded before this.
  target->SetAnnotation(kAuthConfigAnnotation, *encoded);
  return Ok();
}

// Initialises an optional source: nothing when it is not set or reports
// that what it reads does not exist.
Result<StreamPtr> InitOptional(const ctx::Ctx& ctx, const BackendPtr& b) {
  if (!b) return StreamPtr();
  auto s = b->Init(ctx);
  if (!s) {
    // Only "does not exist" counts as absent; any other failure is passed on. Success with a null
    // stream is how callers see that there is nothing to read.
    if (Is(s.error(), fs::kNotExist)) return StreamPtr();
    return Fail(s.error());
  }
  return std::move(*s);
}

}  // namespace

Result<Built> Builder::Build(const ctx::Ctx& ctx, const std::vector<BuildOpt>& opts) const {
  // The base is set before the options run, so an option can replace it.
  BuildOptions bo{.base = EmptyBase()};
  for (const BuildOpt& o : opts) o(bo);
  if (!package_backend_) return Fail(Wrap(New("no package source"), "failed to initialize package parsing backend"));
  // The package's files are read a group at a time by the parser's workers
  // and freed once parsed, so that the folder's bytes are never all held
  // next to the encoded objects.
  auto pkg_stream = package_backend_->InitInParts(ctx);
  if (!pkg_stream) return Fail(Wrap(pkg_stream.error(), "failed to initialize package parsing backend"));
  auto examples = InitOptional(ctx, examples_backend_);
  if (!examples) return Fail(Wrap(examples.error(), "failed to initialize package parsing backend"));
  auto chart = InitOptional(ctx, helm_backend_);
  if (!chart) return Fail(Wrap(chart.error(), "failed to initialize helm backend"));

  // Each object is encoded and freed on the worker that parsed it; only its
  // text and its kind (all the checks read) stay. ProviderConfig CRDs stay
  // whole until the authentication extension is embedded.
  struct Kept {
    Object kind;
    std::string text;
    std::optional<Error> error;
    std::optional<Object> whole;
  };
  // One list per part of the source, sized before objects arrive, so that package order survives
  // parallel parsing. Objects are added without a lock, which relies on a part being handled by
  // one thread at a time.
  std::vector<std::vector<Kept>> parts;
  auto parsed = package_parser_.ParseEach(
      ctx, **pkg_stream, [&](size_t n) { parts.resize(n); },
      [&](size_t part, Object&& o) -> Status {
        Object obj = std::move(o);
        Kept k{.kind = Object(obj.GVK(), json::Value())};
        if (obj.GVK() == kCRDV1 && StringAt(obj.JSON(), {"spec", "names", "kind"}) == "ProviderConfig") {
          k.whole = std::move(obj);
        } else if (auto text = yaml::JSONToYAML(obj.JSON())) {
          k.text = std::move(*text);
          // The writer's buffer grows by doubling: kept as it is, the texts
          // of a package would take half again their size.
          k.text.shrink_to_fit();
        } else {
          // Kept instead of returned, so that parse and lint failures are reported ahead of an
          // encoding failure, which comes out when the sizes are added up.
          k.error = text.error();
        }
        parts[part].push_back(std::move(k));
        return Ok();
      },
      /*release_parsed=*/true);
  // The files are read during parsing, so a read failure surfaces here; it gets the same message
  // as a source that could not be opened.
  if (!parsed && Is(parsed.error(), kSourceRead)) {
    return Fail(Wrap(parsed.error(), "failed to initialize package parsing backend"));
  }
  if (!parsed) return Fail(Wrap(parsed.error(), "failed to parse package"));
  pkg_stream->reset();  // the folder's bytes
  std::vector<Object> kinds;
  std::vector<Object*> whole;
  for (auto& p : parts) {
    for (Kept& k : p) {
      kinds.push_back(k.kind);
      // These pointers lead into parts, which must not grow or shrink while they are in use.
      if (k.whole) whole.push_back(&*k.whole);
    }
  }
  // The objects in this package carry only their kind, while the metadata is complete; a lint
  // check that read an object's content would find null.
  const Package pkg(std::move(*parsed), std::move(kinds));
  if (pkg.GetMeta().size() != 1) return Fail("not exactly one package meta type");
  const std::string kind = pkg.GetMeta()[0].GVK().kind;
  LinterPtr linter = QO_TRY(LinterFor(kind));
  if (kind == "Provider" && auth_backend_) {
    if (auto group = pkg.GetMeta()[0].Annotation(kAuthGroupAnnotation)) {
      // Must come before the objects kept whole are encoded, or the annotation would be missing
      // from the package text.
      QO_TRY(EmbedAuth(ctx, *auth_backend_, *group, whole));
    }
  }
  if (Status st = linter->Lint(pkg); !st) return Fail(Wrap(st.error(), "failed to lint package"));

  auto base_cfg = bo.base->ConfigFile(ctx);
  if (!base_cfg) return Fail(Wrap(base_cfg.error(), "failed to get config file"));
  v1::ConfigFile cfg = std::move(*base_cfg);
  // Labels taken over from the base are dropped; those set from here on belong to the layers of
  // this build.
  cfg.SetLabels({});

  // package.yaml as Encode writes it, straight into the layer's archive.
  auto encode_failed = [](const Error& e) {
    return Fail(Wrap(Wrap(e, "failed to build scheme for package encoder"), "failed to get config file"));
  };
  auto meta_text = yaml::JSONToYAML(pkg.GetMeta().front().JSON());
  if (!meta_text) return encode_failed(meta_text.error());
  // The tar header needs the size before the content. The 8 covers the separators before and after
  // the metadata, and each object adds its text and 4 more: metadata of 100 bytes with objects of
  // 50 and 70 gives 108 + 54 + 74 = 236.
  int64_t size = static_cast<int64_t>(8 + meta_text->size());
  for (auto& p : parts) {
    for (Kept& k : p) {
      if (k.whole) {
        auto text = yaml::JSONToYAML(k.whole->JSON());
        if (text) {
          k.text = std::move(*text);
        } else {
          k.error = text.error();
        }
        // Freed as soon as its text exists, so that both forms are held for one object at a time.
        k.whole.reset();
      }
      if (k.error) return encode_failed(*k.error);
      size += static_cast<int64_t>(k.text.size() + 4);
    }
  }
  std::vector<v1::LayerPtr> layers;
  {
    QO_TRY(ctx.Check());
    PiecesSink sink;
    tar::Writer tw(sink);
    static constexpr std::string_view kDashes = "---\n";
    Status st = tw.WriteHeader(FileHeader(kStreamFile, size, 0644));
    if (st) st = tw.Write(kDashes);
    if (st) st = tw.Write(*meta_text);
    if (st) st = tw.Write(kDashes);
    // The same order as in the size count, with a separator after each text; the bytes written
    // must add up to the size in the header.
    for (const auto& p : parts) {
      for (const Kept& k : p) {
        if (st) st = tw.Write(k.text);
        if (st) st = tw.Write(kDashes);
      }
    }
    if (st) st = tw.Close();
    if (!st) return Fail(Wrap(st.error(), "failed to create tar from stream"));
    layers.push_back(QO_TRY(LayerFromPieces(ctx, sink.Pieces(), kPackageAnnotation, cfg)));
    // Only now may the texts go: the sink lent them to the archive's pieces, which were read until
    // the layer was finished.
    parts.clear();
  }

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
    // A chart is required for these two kinds alone; for any other kind one that was found is left
    // out of the image.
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
    // Each mutator gets the image and config left by the one before. The config is moved out and
    // must be taken back from the result, or later labels would be lost. Layers added here lie
    // below the package's own, which are appended afterwards.
    auto r = m->Mutate(ctx, img, std::move(cfg));
    if (!r) return Fail(Wrap(r.error(), "failed to apply mutator"));
    img = std::move(r->image);
    cfg = std::move(r->config);
  }

  img = oci::mutate::AppendLayers(img, std::move(layers));
  if (auto m = img->Manifest(ctx); !m) return Fail(Wrap(m.error(), "failed to build image"));
  // Only the "config" section, where the labels are, goes into the final image. The rest of its
  // config, such as the layer list that appending has just extended, must stay, so the whole file
  // is not replaced. A config without that section gives an empty object.
  json::OrderedValue section = json::OrderedValue::object();
  if (auto it = cfg.Raw().find("config"); it != cfg.Raw().end()) section = *it;
  auto out = oci::mutate::Config(ctx, img, [&](v1::ConfigFile& c) { c.MutableRaw()["config"] = section; });
  if (!out) return Fail(Wrap(out.error(), "failed to mutate config"));
  return Built{std::move(*out), pkg.GetMeta()[0]};
}

}  // namespace qo::xpkg
