#include <set>
#include <string>

#include "lib/fs/fs.h"
#include "lib/oci/mutate/mutate.h"
#include "lib/tar/tar.h"

namespace qo::oci::mutate {

namespace {

constexpr std::string_view kWhiteoutPrefix = ".wh.";
constexpr std::string_view kOpaqueMarker = ".wh..wh..opq";

// The entry's path relative to the root ("a/b"), or an error when it leaves
// the root. "." for the root itself.
Result<std::string> EntryPath(std::string_view name, const v1::Hash& layer) {
  std::string clean = fs::Clean("/" + std::string(name));  // an absolute Clean never climbs above "/"
  bool climbs = false;
  int depth = 0;
  for (const auto& el : fs::PathElements(name)) {
    if (el == "..") {
      if (--depth < 0) climbs = true;
    } else if (el != "." && !el.empty()) {
      ++depth;
    }
  }
  if (climbs) return Fail(Errorf("invalid tar entry {:?} in layer {}: it leaves the root", name, layer));
  return clean == "/" ? std::string(".") : clean.substr(1);
}

// True when `path` or one of its parent folders is in `set`.
bool UnderAny(const std::set<std::string>& set, const std::string& path, bool include_self) {
  if (set.empty()) return false;
  if (include_self && set.contains(path)) return true;
  for (size_t pos = path.find('/'); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    if (set.contains(path.substr(0, pos))) return true;
  }
  return false;
}

}  // namespace

Status Extract(const ctx::Ctx& ctx, const v1::Image& img, v1::Sink& out) {
  auto layers = QO_TRY(img.Layers(ctx));
  tar::Writer w(out);
  std::set<std::string> written;  // paths already written by upper layers
  std::set<std::string> removed;  // whiteouts and non-folders of upper layers: hide these paths and beneath
  std::set<std::string> opaque;   // folders whose lower contents are hidden
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    const v1::LayerPtr& layer = *it;
    v1::Hash digest = QO_TRY(layer->Digest(ctx));
    v1::SourcePtr src = QO_TRY(layer->Uncompressed(ctx));
    tar::Reader r(*src);
    std::set<std::string> new_removed, new_opaque;
    for (;;) {
      QO_TRY(ctx.Check());
      auto hdr = QO_TRY_WRAP(r.Next(), fmt::format("reading layer {}", digest));
      if (!hdr) break;
      std::string path = QO_TRY(EntryPath(hdr->name, digest));
      if (path == ".") continue;
      std::string base = fs::Base(path);
      std::string dir = fs::Dir(path);
      if (base == kOpaqueMarker) {
        new_opaque.insert(dir);
        continue;
      }
      if (base.starts_with(kWhiteoutPrefix)) {
        std::string target = base.substr(kWhiteoutPrefix.size());
        new_removed.insert(dir == "." ? target : dir + "/" + target);
        continue;
      }
      if (hdr->typeflag == tar::kTypeLink) {
        QO_TRY(EntryPath(hdr->linkname, digest));
      }
      if (written.contains(path) || UnderAny(removed, path, true) || UnderAny(opaque, path, false)) continue;
      written.insert(path);
      if (hdr->typeflag != tar::kTypeDir) new_removed.insert(path);
      tar::Header h = *hdr;
      h.name = hdr->typeflag == tar::kTypeDir ? path + "/" : path;
      QO_TRY(w.WriteHeader(h));
      if (h.typeflag == tar::kTypeReg || h.typeflag == '\0') {
        char buf[64 * 1024];
        for (;;) {
          size_t n = QO_TRY_WRAP(r.Read(std::span<char>(buf, sizeof buf)), fmt::format("reading layer {}", digest));
          if (n == 0) break;
          QO_TRY(w.Write(std::string_view(buf, n)));
        }
      }
    }
    // What follows the tar's end is read too, so that the layer's digest
    // has been checked before the caller keeps what came out of it.
    QO_TRY_WRAP(v1::Drain(*src), fmt::format("reading layer {}", digest));
    removed.insert(new_removed.begin(), new_removed.end());
    opaque.insert(new_opaque.begin(), new_opaque.end());
  }
  return w.Close();
}

}  // namespace qo::oci::mutate
