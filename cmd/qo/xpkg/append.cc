/*
 * Two commands that work on package images. The first turns a local folder into an extensions
 * image, adds it to the index of a package in a registry and writes the changed index back. The
 * second finds the package.yaml stream in a package's layers and writes it to a gzip file. Both
 * expect AfterApply before Run: it parses the references and sets up the appender or the fetch
 * function that Run uses without checking for them.
 */
#include "cmd/qo/xpkg/append.h"

#include <unistd.h>

#include <array>
#include <cstring>

#include "cmd/qo/xpkg/xpkg.h"
#include "internal/xpkg/build.h"
#include "internal/xpkg/names.h"
#include "internal/xpkg/reader.h"
#include "lib/tar/gzip.h"
#include "lib/tar/tar.h"

namespace qo::cmd::xpkg {

namespace xp = ::qo::xpkg;

// A digest is computed from the content, so equal digests mean equal indexes without comparing
// their entries. If either digest cannot be had, the error is returned rather than false.
Result<bool> IndexDigestsEqual(const ctx::Ctx& ctx, const oci::v1::IndexPtr& a, const oci::v1::IndexPtr& b) {
  oci::v1::Hash da = QO_TRY(a->Digest(ctx));
  oci::v1::Hash db = QO_TRY(b->Digest(ctx));
  return da.String() == db.String();
}

// ---------------------------------------------------------------------------
// append

void AppendCmd::Describe(qo::cli::Schema<AppendCmd>& s) {
  s.Embed(&AppendCmd::requirer);
  s.Arg(&AppendCmd::remote_ref, "remote-ref").Help("The fully qualified remote image reference");
  s.Flag(&AppendCmd::destination, "destination")
      .Help("Optional OCI reference to write to. If not set, the command will modify the input reference.");
  // The default is also the initial value of the field in the struct, so a change has to be made
  // in both places.
  s.Flag(&AppendCmd::extensions_root, "extensions-root")
      .Type("path")
      .Default("./extensions")
      .Placeholder("PATH")
      .Help("An optional directory of arbitrary files for additional consumers of the package.");
}

std::string AppendCmd::Help() const {
  return "This command creates a tarball from a local directory of additional package assets, such as images or "
         "documentation, and appends them to a remote package.\n\n"
         "If your remote image is already signed, this command will invalidate current signatures and the updated "
         "image will need to be signed again.\n\n"
         "Examples:\n\n"
         "  # Add all files from the local \"extensions\" folder to a remote image given by digest; a new index with "
         "the extensions is written.\n"
         "  qo xpkg append --extensions-root=./extensions "
         "xpkg.morvane.io/acme/provider-example@sha256:0123...\n\n"
         "  # Add documentation files and write the result to another tag, keeping the source as it was.\n"
         "  qo xpkg append --extensions-root=./docs --destination=xpkg.morvane.io/acme/provider-example:v1.0.1-docs "
         "xpkg.morvane.io/acme/provider-example:v1.0.1\n";
}

Status AppendCmd::AfterApply(morvane::Context& c) {
  // The options start afresh and get the keychain before the appender is made from them below. Run
  // uses the same options for the final write, so reading and writing authenticate alike.
  auth_ = remote::Options{};
  auth_.keychain = c.RegistryKeychain();
  name::Options strict;
  strict.strict = true;
  auto ref = name::ParseReference(remote_ref, strict);
  if (!ref) return Fail(Wrap(ref.error(), "error parsing remote reference"));
  index_ref_ = *ref;
  // Without --destination the result is written back to the input reference; a given destination
  // replaces this further down.
  dest_ref_ = *ref;
  if (!destination.empty()) {
    auto dest = name::ParseReference(destination, strict);
    if (!dest) return Fail(Wrap(dest.error(), "error parsing destination reference"));
    dest_ref_ = *dest;
  }
  // The file system is rooted at the extensions folder, which is why Run can ask for "/" and get
  // just that folder.
  extensions_fs_ = fs::NewBasePathFs(fs::NewOsFs(), extensions_root);
  appender_ = std::make_shared<xp::Appender>(auth_, index_ref_->String());
  return Ok();
}

Status AppendCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const {
  // The local folder is read before the registry is asked for the index, so an unreadable folder
  // fails early.
  auto ext = xp::ImageFromFiles(ctx, extensions_fs_, "/");
  if (!ext) return Fail(Wrap(ext.error(), "error creating package extensions tarball"));
  printer.Printfln("Appending package extensions for image: %s", index_ref_->String());
  auto [index, converted] = QO_TRY(appender_->FetchIndex(ctx));
  if (converted) printer.Printfln("Single-architecture image detected; converted to image index");
  auto appended = appender_->Append(ctx, index, *ext, {xp::WithAuth(auth_)});
  if (!appended) return Fail(Wrap(appended.error(), "error appending package extensions to image"));
  // `index` is what FetchIndex gave, after the conversion if there was one. Equal digests mean
  // that appending changed nothing, and the write is skipped.
  auto equal = IndexDigestsEqual(ctx, index, *appended);
  if (!equal) return Fail(Wrap(equal.error(), "error getting index digests"));
  if (*equal) return Ok();
  // The extensions image and the index's images go first; the index last.
  remote::Options opts = auth_;
  // hardware_concurrency() may return 0 when the count is unknown, so at least 4 jobs are used: 0
  // gives 4, 2 gives 4, 16 gives 16.
  opts.jobs = std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
  auto written = remote::WriteIndex(ctx, *dest_ref_, **appended, opts);
  if (!written) return Fail(Wrap(written.error(), "error writing image index to remote ref"));
  return Ok();
}

// ---------------------------------------------------------------------------
// xp-extract

void XpExtractCmd::Describe(qo::cli::Schema<XpExtractCmd>& s) {
  s.Embed(&XpExtractCmd::requirer);
  // Optional for the parser because --from-xpkg can search the current directory instead;
  // AfterApply demands it for the other two sources.
  s.Arg(&XpExtractCmd::package, "package")
      .Optional()
      .Help("Name of the package to extract. Must be a valid OCI image tag or a path if using --from-xpkg.");
  // Both source flags are in the group "xp-extract-from", which makes them exclude each other.
  // AfterApply relies on this and does not test for both.
  s.Flag(&XpExtractCmd::from_daemon, "from-daemon")
      .Xor("xp-extract-from")
      .Default("false")
      .Help("Indicates that the image should be fetched from the Docker daemon.");
  s.Flag(&XpExtractCmd::from_xpkg, "from-xpkg")
      .Xor("xp-extract-from")
      .Default("false")
      .Help(
          "Indicates that the image should be fetched from a local xpkg. If package is not specified and only one "
          "exists in current directory it will be used.");
  s.Flag(&XpExtractCmd::output, "output")
      .Short('o')
      .Default("out.gz")
      .Help("Package output file path. Extension must be .gz or will be replaced.");
}

Status XpExtractCmd::AfterApply(morvane::Context& c) {
  // The registry is the source unless a flag replaces it.
  fetch_ = RegistryFetch;
  if (from_daemon) fetch_ = DaemonFetch;
  if (from_xpkg) {
    std::string path = package;
    if (path.empty()) {
      auto wd = fs::Abs(".");
      if (!wd) return Fail(Wrap(wd.error(), "failed to get working directory while searching for package"));
      auto osfs = fs::NewOsFs();
      auto found = xp::FindXpkgInDir(*osfs, *wd);
      if (!found) return Fail(Wrap(found.error(), "failed to find a package in current working directory"));
      path = *found;
    }
    // The path is bound into the fetch function here, and the early return leaves `ref_` unset;
    // Run handles that case.
    fetch_ = XpkgFetch(path);
    return Ok();
  }
  if (package.empty()) return Fail("must provide package tag if fetching from registry or daemon");
  name::Options opts;
  // A package without a registry, such as acme/pkg:v1, is looked up on the context's registry
  // host. Append, by contrast, parses its references strictly.
  opts.default_registry = std::string(c.RegistryEndpoint.host());
  auto ref = name::ParseReference(package, opts);
  if (!ref) return Fail(Wrap(ref.error(), "package tag is not a valid reference"));
  ref_ = *ref;
  return Ok();
}

namespace {

// Finds "package.yaml" in a tar stream and copies exactly its bytes into
// `out`. False when the stream has no such entry; `removed` is set when it
// holds a whiteout of it instead.
Result<bool> CopyPackageStream(oci::v1::Source& layer, const oci::v1::Hash& digest, oci::v1::Sink& out,
                               bool* removed) {
  tar::Reader r(layer);
  for (;;) {
    auto hdr = r.Next();
    if (!hdr) return Fail(Wrap(hdr.error(), "failed to open package stream file"));
    // The end of the archive: no such entry, and `removed` is left as the caller set it.
    if (!*hdr) return false;
    // In image layers a `.wh.` entry deletes the file of that name from the layers below. It ends
    // the search, as an older copy further down is no longer part of the image.
    if ((*hdr)->name == ".wh." + std::string(xp::kStreamFile)) {
      if (removed) *removed = true;
      return false;
    }
    if ((*hdr)->name != xp::kStreamFile) continue;
    // The size in the header is checked before any byte is copied, since the loop below copies as
    // much as the header claims.
    if (auto st = xp::CheckLayerFileSize(**hdr, digest); !st) {
      return Fail(Wrap(st.error(), "failed to extract package contents"));
    }
    std::array<char, 64 * 1024> buf;
    // Counts down the bytes still owed, so that padding and later entries stay out of the output.
    // A file of 150000 bytes is read in at least three pieces, for example 65536, 65536 and 18928.
    int64_t left = (*hdr)->size;
    while (left > 0) {
      size_t n = QO_TRY(r.Read(std::span<char>(buf.data(), std::min<int64_t>(left, buf.size()))));
      // Nothing read while bytes are still owed means that the archive was cut short; without this
      // check the loop would not end.
      if (n == 0) return Fail(Wrap(New("unexpected EOF"), "failed to extract package contents"));
      auto w = out.Write(std::string_view(buf.data(), n));
      if (!w) return Fail(Wrap(w.error(), "failed to extract package contents"));
      left -= static_cast<int64_t>(n);
    }
    return true;
  }
}

}  // namespace

Status XpExtractCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const {
  // The fetch function takes a reference even when the package is a local file. In that case the
  // path is already bound and this placeholder fills the argument; the .invalid domain is reserved
  // and does not resolve.
  name::Reference ref = ref_ ? *ref_ : name::Reference(QO_TRY(name::Tag::New("package.invalid/xpkg:latest")));
  auto img = fetch_(ctx, ref);
  if (!img) return Fail(Wrap(img.error(), "failed to fetch package from remote"));
  auto manifest = (*img)->Manifest(ctx);
  if (!manifest) return Fail(Wrap(manifest.error(), "failed to get package image manifest from remote"));

  std::optional<oci::v1::Hash> base;
  for (const auto& layer : manifest->layers) {
    auto it = layer.annotations.find(std::string(xp::kAnnotationKey));
    if (it == layer.annotations.end() || it->second != xp::kPackageAnnotation) continue;
    // With two marked layers there is no telling which one holds the package, so this fails before
    // an output file is created.
    if (base) return Fail("package is invalid due to multiple annotated base layers");
    base = layer.digest;
  }
  // The layers to look in, top first: the base layer alone, or every layer
  // (images from the engine or a package file carry no annotations), the
  // topmost copy of the file winning.
  std::vector<oci::v1::LayerPtr> layers;
  if (base) {
    auto l = (*img)->LayerByDigest(ctx, *base);
    if (!l) return Fail(Wrap(l.error(), "failed to fetch annotated base layer from remote"));
    layers.push_back(*l);
  } else {
    auto all = (*img)->Layers(ctx);
    if (!all) return Fail(Wrap(all.error(), "failed to open package stream file"));
    // Images list their layers from the bottom up, so the order is reversed: A, B, C is searched
    // as C, B, A.
    layers.assign(all->rbegin(), all->rend());
  }

  std::string out_path = xp::ReplaceExt(fs::Clean(output), ".gz");
  // The output takes its final name only at Commit, so the error returns before that do not leave
  // a partial package under `out_path`.
  auto file = oci::v1::AtomicFile::Create(out_path);
  if (!file) return Fail(Wrap(file.error(), "failed to create output file"));
  tar::GzipWriter gz(**file, 1);
  bool found = false;
  for (const auto& layer : layers) {
    auto stream = layer->Uncompressed(ctx);
    if (!stream) return Fail(Wrap(stream.error(), "failed to get uncompressed contents from layer"));
    auto digest = layer->Digest(ctx);
    if (!digest) return Fail(Wrap(digest.error(), "failed to get uncompressed contents from layer"));
    bool removed = false;
    found = QO_TRY(CopyPackageStream(**stream, *digest, gz, &removed));
    // A whiteout stops the search just as a find does, but leaves `found` false, so the command
    // fails below instead of using a deleted copy from a lower layer.
    if (found || removed) {
      // The rest of the layer is read before the file is kept, so that the
      // layer's digest has been checked.
      if (auto st = oci::v1::Drain(**stream); !st) return Fail(Wrap(st.error(), "failed to extract package contents"));
      break;
    }
  }
  if (!found) return Fail(Wrap(New("EOF"), "failed to open package stream file"));
  // Close must come before Commit, because it writes the last compressed data and the gzip trailer
  // with the checksum and length.
  if (auto st = gz.Close(); !st) return Fail(Wrap(st.error(), "failed to extract package contents"));
  if (auto st = (*file)->Commit(); !st) return Fail(Wrap(st.error(), "failed to extract package contents"));
  printer.Printfln("xpkg contents extracted to %s", out_path);
  return Ok();
}

}  // namespace qo::cmd::xpkg
