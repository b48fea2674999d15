// The sources that need no network: a folder, a parsed package and the
// definitions compiled into the program; and the content hash they share.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "embed/internal_schemas_meta_crds.h"
#include "internal/filesystem/filesystem.h"
#include "internal/schemas/sources/sources.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/sha256.h"
#include "lib/yaml/marshal.h"

namespace qo::schemas::sources {
namespace {

// The extension of the last path element, from its last ".", lower-cased.
std::string LowerExt(std::string_view path) {
  std::string base = fs::Base(path);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(base.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

bool HashedExt(std::string_view ext, std::string_view type) {
  bool yaml = ext == ".yaml" || ext == ".yml";
  if (type == kSourceTypeCRD) return yaml;
  if (type == kSourceTypeOpenAPI) return ext == ".json";
  return yaml || ext == ".json";
}

// Feeds the file's bytes into `h` in pieces.
Status HashFile(fs::Fs& fsys, const std::string& path, crypto::Sha256& h) {
  auto f = QO_TRY(fsys.Open(path));
  std::vector<char> buf(64 * 1024);
  for (;;) {
    size_t n = QO_TRY(f->Read(buf));
    if (n == 0) break;
    h.Write(std::string_view(buf.data(), n));
  }
  return f->Close();
}

class FSSource final : public Source {
 public:
  explicit FSSource(fs::FsPtr fsys) : fs_(std::move(fsys)) {}

  std::string ID() const override {
    // Bases of stacked views, innermost view first.
    std::vector<std::string> bases;
    const fs::Fs* cur = fs_.get();
    while (auto* b = dynamic_cast<const fs::BasePathFs*>(cur)) {
      bases.push_back(b->BasePath());
      cur = b->Source().get();
    }
    if (bases.empty()) return "fs:///";
    std::string path;
    for (auto it = bases.rbegin(); it != bases.rend(); ++it) path = path.empty() ? *it : fs::Join(path, *it);
    path = fs::Clean(path);
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return "fs://" + path;
  }
  Result<fs::FsPtr> Resources(const ctx::Ctx&) override { return fs_; }
  SourceType Type() const override { return SourceType(kSourceTypeCRD); }
  Result<std::string> Version(const ctx::Ctx&) override { return CalculateFilesystemHash(*fs_, kSourceTypeCRD); }

 private:
  fs::FsPtr fs_;
};

class XpkgSource final : public PackagedSource {
 public:
  explicit XpkgSource(xpkg::ParsedPackage pkg) : pkg_(std::move(pkg)) {}

  std::string ID() const override { return "xpkg://" + pkg_.Name(); }
  Result<fs::FsPtr> Resources(const ctx::Ctx&) override {
    auto mem = fs::NewMemMapFs();
    const auto& objs = pkg_.Objects();
    for (size_t i = 0; i < objs.size(); ++i) {
      std::string text = QO_TRY(yaml::Marshal(objs[i].JSON()));
      QO_TRY(fs::WriteFile(*mem, fmt::format("{}.yaml", i), text, 0600));
    }
    return mem;
  }
  SourceType Type() const override { return SourceType(kSourceTypeCRD); }
  Result<std::string> Version(const ctx::Ctx&) override { return pkg_.Digest(); }
  Result<std::map<std::string, fs::FsPtr>> Schemas() const override { return pkg_.Schemas(); }

 private:
  xpkg::ParsedPackage pkg_;
};

class MetaAPIsSource final : public Source {
 public:
  std::string ID() const override { return "qo://apis"; }
  Result<fs::FsPtr> Resources(const ctx::Ctx&) override {
    return filesystem::EmbedCopyOnWriteFs(embed::internal_schemas_meta_crds());
  }
  SourceType Type() const override { return SourceType(kSourceTypeCRD); }
  Result<std::string> Version(const ctx::Ctx&) override {
    // The definitions live in one folder "crds" as the program sees them:
    // hash them in the order of their names.
    std::vector<const embed::File*> files;
    for (const auto& f : embed::internal_schemas_meta_crds().Files()) {
      std::string_view base = f.path.substr(f.path.rfind('/') == std::string_view::npos ? 0 : f.path.rfind('/') + 1);
      if (base.ends_with(".yaml") || base.ends_with(".yml")) files.push_back(&f);
    }
    auto base = [](const embed::File* f) { return fs::Base(f->path); };
    std::sort(files.begin(), files.end(), [&](auto* a, auto* b) { return base(a) < base(b); });
    crypto::Sha256 h;
    for (const auto* f : files) h.Write(f->data);
    return crypto::DigestHex(h.Sum());
  }
};

}  // namespace

Result<std::string> CalculateFilesystemHash(fs::Fs& fsys, std::string_view type) {
  crypto::Sha256 h;
  QO_TRY(fs::Walk(fsys, ".", [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Status {
    if (err) return Fail(*err);
    if (!info->IsRegular() || !HashedExt(LowerExt(path), type)) return Ok();
    return HashFile(fsys, path, h);
  }));
  return crypto::DigestHex(h.Sum());
}

SourcePtr NewFSSource(fs::FsPtr fsys) { return std::make_shared<FSSource>(std::move(fsys)); }

std::shared_ptr<PackagedSource> NewXpkgSource(xpkg::ParsedPackage pkg) {
  return std::make_shared<XpkgSource>(std::move(pkg));
}

SourcePtr NewMetaAPIsSource() { return std::make_shared<MetaAPIsSource>(); }

}  // namespace qo::schemas::sources
