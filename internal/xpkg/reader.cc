/*
 * Turns a package image or a cache folder into a ParsedPackage. FromImage picks layers by their
 * annotations, unpacks schema layers into memory and parses the package layer's YAML; FromDir
 * parses package.ndjson and gives views of the schema folders. Both then go the same way:
 * ProcessPackage checks, lints and starts the result, ApplyImageMeta adds the identity, and
 * FinalizePkg reads the dependencies from the metadata that ProcessPackage stored, so it has to
 * come later.
 */
#include "internal/xpkg/reader.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/xpkg/build.h"
#include "internal/xpkg/lint.h"
#include "lib/tar/tar.h"

namespace qo::xpkg {

Dependency ConvertToV1beta1(const pkgmeta::Dependency& d) {
  Dependency out;
  out.constraints = d.version;
  // The full triple wins over the references below and leaves type unset. With a package and an
  // apiVersion but no kind this test fails and, if no other reference is set, the last branch
  // keeps only the package.
  if (d.api_version && d.kind && d.package) {
    out.package = *d.package;
    out.api_version = d.api_version;
    out.kind = d.kind;
  } else if (d.provider) {
    out.package = *d.provider;
    out.type = "Provider";
  } else if (d.configuration) {
    out.package = *d.configuration;
    out.type = "Configuration";
  } else if (d.function) {
    out.package = *d.function;
    out.type = "Function";
  } else if (d.package) {
    // A package without apiVersion and kind keeps its reference; the type
    // is left for the resolver to find.
    out.package = *d.package;
  }
  return out;
}

Status CheckLayerFileSize(const tar::Header& h, const v1::Hash& layer) {
  if (h.size <= kMaxLayerFileSize) return Ok();
  return Fail(New(fmt::format("file {} of layer {} is larger than {}, the limit of a file in a package layer",
                              h.name, layer, fs::FormatSize(kMaxLayerFileSize)))
                  .WithKind(fs::kTooLarge));
}

namespace {

// Reads the body of the current entry, refusing more than the limit.
Result<std::string> ReadEntry(tar::Reader& r, const tar::Header& h, const v1::Hash& layer) {
  // The header is checked first, so an oversized body is never read into memory.
  QO_TRY(CheckLayerFileSize(h, layer));
  return r.ReadAll();
}

// The entry's path inside the layer; an entry that would climb out of the
// layer's root is refused.
Result<std::string> EntryPath(const std::string& name) {
  // Clean folds inner dots before the test: a/../b becomes b and passes, a/../../b becomes ../b
  // and is refused. A name like ..data passes, since only .. itself or a ../ prefix climbs.
  std::string clean = fs::Clean(name);
  if (fs::IsAbs(name) || clean == ".." || clean.starts_with("../")) {
    return Fail(fmt::format("entry {} leaves the layer", name));
  }
  return clean;
}

Result<fs::FsPtr> ExtractLayerToFs(const ctx::Ctx& ctx, const v1::Image& img, const v1::Hash& digest) {
  auto layer = img.LayerByDigest(ctx, digest);
  if (!layer) return Fail(Wrap(layer.error(), fmt::format("failed to get layer {}", digest.String())));
  auto src = (*layer)->Uncompressed(ctx);
  if (!src) return Fail(Wrap(src.error(), "failed to extract target layer"));
  fs::FsPtr out = fs::NewMemMapFs();
  tar::Reader r(**src);
  while (true) {
    auto h = r.Next();
    if (!h) return Fail(Wrap(h.error(), "failed to read tar header"));
    if (!*h) break;
    const tar::Header& hdr = **h;
    char type = hdr.typeflag;
    // Old tar archives leave the type flag as a zero byte and mark a folder only by a trailing
    // slash. Entries of other types, such as links, match neither branch below and are skipped.
    if (type == '\0') type = hdr.name.ends_with("/") ? tar::kTypeDir : tar::kTypeReg;
    if (type == tar::kTypeDir) {
      auto path = EntryPath(hdr.name);
      Status st = path ? out->MkdirAll(*path, 0755) : Status(Fail(path.error()));
      if (!st) return Fail(Wrap(st.error(), fmt::format("failed to create directory {}", hdr.name)));
    } else if (type == tar::kTypeReg) {
      // A lambda, so that a bad path, an oversized body and a failed write all leave through one
      // place and get the same message with the entry's name.
      auto write = [&]() -> Status {
        std::string path = QO_TRY(EntryPath(hdr.name));
        std::string body = QO_TRY(ReadEntry(r, hdr, digest));
        QO_TRY(out->MkdirAll(fs::Dir(path), 0755));
        return fs::WriteFile(*out, path, body, 0644);
      };
      if (Status st = write(); !st) return Fail(Wrap(st.error(), fmt::format("failed to write file {}", hdr.name)));
    }
  }
  // What follows the tar's end is read too: the layer is used only once its
  // digest has been checked.
  if (Status st = v1::Drain(**src); !st) return Fail(Wrap(st.error(), "failed to extract target layer"));
  return out;
}

// The package of `pkg` with its linter run, before identity, schemas and
// dependencies are filled in.
Result<ParsedPackage> ProcessPackage(const Package& pkg) {
  if (pkg.GetMeta().size() != 1) return Fail("not exactly one package meta type");
  const Object& meta = pkg.GetMeta()[0];
  LinterPtr linter = QO_TRY(LinterFor(meta.GVK().kind));
  if (Status st = linter->Lint(pkg); !st) return Fail(Wrap(st.error(), "failed to lint package"));
  ParsedPackage out;
  out.MetaObj = meta;
  out.Objs = pkg.GetObjects();
  std::string api_version = meta.GVK().group + "/" + meta.GVK().version;
  // Takes "meta." off: meta.pkg.crossplane.io/v1 becomes pkg.crossplane.io/v1. The length test
  // keeps substr from throwing on a string shorter than five characters, which gives an empty
  // version.
  out.APIVersion = api_version.size() > 5 ? api_version.substr(5) : "";
  out.Kind = meta.GVK().kind;
  return out;
}

void ApplyImageMeta(const ImageMeta& m, ParsedPackage& p) {
  p.DepName = m.repo;
  p.Reg = m.registry;
  p.SHA = m.digest;
  p.Ver = m.version;
}

Status FinalizePkg(ParsedPackage& p) {
  // The rest of TryConvert's result is not looked at; metadata that has no package fields shows up
  // as the error of PackageFieldsOf just below.
  Object m = TryConvert(p.MetaObj, {kProviderV1, kConfigurationV1, kFunctionV1, kControllerV1Alpha1, kAddOnV1Beta1})
                 .first;
  auto fields = PackageFieldsOf(m);
  if (!fields) return Fail(Wrap(fields.error(), "failed to convert meta to package"));
  p.Deps.clear();
  for (const pkgmeta::Dependency& d : fields->depends_on) p.Deps.push_back(ConvertToV1beta1(d));
  return Ok();
}

}  // namespace

Result<ParsedPackage> Marshaler::FromImage(const ctx::Ctx& ctx, const Image& img) const {
  auto manifest = img.image->Manifest(ctx);
  if (!manifest) return Fail(Wrap(manifest.error(), "failed to get image manifest"));
  std::map<std::string, fs::FsPtr> schemas;
  std::optional<v1::Hash> base;
  for (const v1::Descriptor& l : manifest->layers) {
    auto it = l.annotations.find(std::string(kAnnotationKey));
    // Only the annotation under kAnnotationKey marks the package layer, and a later layer replaces
    // an earlier one. Schemas are recognised by the value alone, under whatever key: schema.go
    // fills the entry "go".
    if (it != l.annotations.end() && it->second == kPackageAnnotation) base = l.digest;
    for (const auto& [key, value] : l.annotations) {
      if (!value.starts_with(kSchemaAnnotationPrefix)) continue;
      schemas[value.substr(kSchemaAnnotationPrefix.size())] = QO_TRY(ExtractLayerToFs(ctx, *img.image, l.digest));
    }
  }
  // Checked after the loop, so a schema layer that cannot be extracted is reported before a
  // missing package layer.
  if (!base) return Fail("package layer with specified annotation not found");
  auto layer = img.image->LayerByDigest(ctx, *base);
  if (!layer) return Fail(Wrap(layer.error(), "failed to find the package layer"));
  auto src = (*layer)->Uncompressed(ctx);
  if (!src) return Fail(Wrap(src.error(), "failed to extract package layer"));
  std::optional<std::string> stream;
  tar::Reader r(**src);
  while (!stream) {
    auto h = r.Next();
    if (!h) return Fail(Wrap(h.error(), "failed to open package stream file"));
    if (!*h) break;
    // Names are compared cleaned, so an entry written with a leading ./ is found too. The first
    // match ends the loop.
    if (fs::Clean((*h)->name) != kStreamFile) continue;
    auto body = ReadEntry(r, **h, *base);
    if (!body) return Fail(Wrap(body.error(), "failed to open package stream file"));
    stream = std::move(*body);
  }
  if (!stream) {
    return Fail(Wrap(fs::PathError("open", kStreamFile, ENOENT), "failed to open package stream file"));
  }
  // The rest of the layer is read before its package.yaml is used, so that
  // the layer's digest has been checked.
  if (Status st = v1::Drain(**src); !st) return Fail(Wrap(st.error(), "failed to extract package layer"));
  auto pkg = yp_.ParseText(*stream);
  if (!pkg) return Fail(Wrap(pkg.error(), "failed to parse package yaml"));
  ParsedPackage out = QO_TRY(ProcessPackage(*pkg));
  ApplyImageMeta(img.meta, out);
  out.Schema = std::move(schemas);
  QO_TRY(FinalizePkg(out));
  return out;
}

Result<ParsedPackage> Marshaler::FromDir(const fs::FsPtr& fsys, std::string_view path) const {
  if (std::count(path.begin(), path.end(), '@') != 1) return Fail("invalid path provided for package lookup");
  fs::FilePtr f = QO_TRY(fsys->Open(fs::Join(path, "package.ndjson")));
  tar::FileSource src(*f);
  auto parsed = jp_.Parse(ctx::Background(), &src);
  (void)f->Close();
  if (!parsed) return Fail(Wrap(parsed.error(), "failed to parse package yaml"));
  if (parsed->GetMeta().size() != 1) return Fail("not exactly one package meta type");
  // Filtered before ProcessPackage, so the linter and the result see the same reduced list. Other
  // versions of these two kinds go as well, because group, version and kind are compared together.
  if (parsed->GetMeta()[0].GVK().kind == "Configuration") {
    std::vector<Object> kept;
    for (const Object& o : parsed->GetObjects()) {
      if (o.GVK() == kXRDV1 || o.GVK() == kCompositionV1) kept.push_back(o);
    }
    parsed->SetObjects(std::move(kept));
  }
  ParsedPackage out = QO_TRY(ProcessPackage(*parsed));
  // The identity comes from package.ndjson itself, not from the folder's name.
  ApplyImageMeta(parsed->GetImageMeta(), out);
  auto entries = fsys->ReadDir(path);
  if (!entries) {
    return Fail(Wrap(Wrap(entries.error(), "failed to read directory"), "failed to load schema directories"));
  }
  for (const fs::FileInfo& e : *entries) {
    // A folder schema.go becomes the entry "go"; plain files and other folders are passed over.
    if (!e.IsDir() || !e.name.starts_with(kSchemaAnnotationPrefix)) continue;
    out.Schema[e.name.substr(kSchemaAnnotationPrefix.size())] = fs::NewBasePathFs(fsys, fs::Join(path, e.name));
  }
  QO_TRY(FinalizePkg(out));
  return out;
}

Result<Marshaler> NewMarshaler() {
  PackageParser yp = QO_TRY(NewPackageParser());
  NDJSONParser jp = QO_TRY(NewNDJSONParser());
  return Marshaler(std::move(yp), std::move(jp));
}

}  // namespace qo::xpkg
