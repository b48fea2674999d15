// Schema sources: the places API documents come from for model generation.
//
// A source gives the schema manager a stable identity (the key of the lock
// file), a version text that changes whenever the documents change, the
// documents themselves as a file system, and their kind (CRDs or OpenAPI
// documents). Sources are made per run and never stored:
//
//   auto src = sources::NewFSSource(fs::NewBasePathFs(project_fs, "apis"));
//   auto src = sources::NewXpkgSource(parsed_package);
//   auto src = sources::NewImagesSource({sources::NewImageSource(ref, "crds")}, fetcher, configs);
//   auto src = sources::NewGitSource(git_ref, cloner, auth, proxy, sources::kSourceTypeOpenAPI);
//   auto src = sources::NewHTTPSource(http_ref, sources::kSourceTypeCRD);
//   auto src = sources::NewMetaAPIsSource();
//
//   std::string v = QO_TRY(src->Version(ctx));
//   fs::FsPtr docs = QO_TRY(src->Resources(ctx));
//
// Remote sources (images, git, http) fetch at most once per object: the first
// `Version` or `Resources` that needs the content fetches it, later calls
// return what was kept (a failed fetch keeps nothing, so the next call tries
// again). Everything fetched is held in memory; a single document larger than
// `kMaxDocumentSize` is refused with an error naming the source and the limit,
// never cut. Every fetch ends early, with the context's error, when its
// context ends. Credentials in a repository or web address never reach an ID,
// an error or a log: addresses are shown with the password replaced.
//
// A source object is used by one task at a time; the file systems it returns
// are only read afterwards and may be read by several generators at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/xpkg/dep/resolver.h"
#include "internal/xpkg/reader.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/git/git.h"
#include "lib/oci/name/name.h"
#include "pkg/apis/project/v2alpha1/project.h"

namespace qo::schemas::sources {

// The kind of documents a source holds: "crd" (CRDs, XRDs and other YAML
// objects) or "openapi" (OpenAPI v3 documents in JSON).
using SourceType = std::string;
inline constexpr std::string_view kSourceTypeCRD = "crd";
inline constexpr std::string_view kSourceTypeOpenAPI = "openapi";

// The largest single document a remote source holds in memory (100 MiB).
inline constexpr int64_t kMaxDocumentSize = int64_t{100} << 20;

class Source {
 public:
  virtual ~Source() = default;
  // The identity of the source, the same in every run.
  virtual std::string ID() const = 0;
  // The documents, at any folder depth.
  virtual Result<fs::FsPtr> Resources(const ctx::Ctx& ctx) = 0;
  virtual SourceType Type() const = 0;
  // A text that changes whenever the documents change.
  virtual Result<std::string> Version(const ctx::Ctx& ctx) = 0;
};

// A source that may come with ready-made models: language name -> tree.
// When the map is not empty the manager copies it instead of generating.
class PackagedSource : public Source {
 public:
  virtual Result<std::map<std::string, fs::FsPtr>> Schemas() const = 0;
};

using SourcePtr = std::shared_ptr<Source>;

// The lower-case hexadecimal SHA-256 of the bytes of every regular file of
// `fsys` whose extension (lower-cased) belongs to `type` (".yaml" and ".yml"
// for "crd", ".json" for "openapi", all three for any other type), taken in
// a depth-first walk with names in ascending order. Names do not enter the
// hash; no matching file gives the digest of empty input. Walk and read
// errors are returned unchanged.
Result<std::string> CalculateFilesystemHash(fs::Fs& fsys, std::string_view type);

// A local folder. ID "fs://" + the folder's full path (the bases of stacked
// base-path views joined, "/" for a file system that is not a view); version
// the content hash of its YAML files (re-read on every call); type "crd".
SourcePtr NewFSSource(fs::FsPtr fsys);

// A parsed package. ID "xpkg://" + the package's repository; version its
// image digest; resources one "N.yaml" per package object in package order;
// schemas the models the package ships. Type "crd".
std::shared_ptr<PackagedSource> NewXpkgSource(xpkg::ParsedPackage pkg);

// One image of an images source: the files below `path` (a plain text
// prefix of entry names) in the image `ref` names.
struct ImageSource {
  name::Reference ref;
  std::string path;
};
ImageSource NewImageSource(name::Reference ref, std::string path);

// The YAML files of container images. ID "images://" + each image's
// repository + "/" + path, joined by ";" (tags do not change it). Version
// the SHA-256 over the images' manifest digests (one descriptor request per
// image, nothing downloaded). References are first rewritten by the
// project's image configurations. Type "crd".
SourcePtr NewImagesSource(std::vector<ImageSource> images, std::shared_ptr<const xpkg::dep::Fetcher> fetcher,
                          std::vector<project::v2alpha1::ImageConfig> image_configs);

// A git repository (the project file's API dependency reference). ID
// "git://" + the repository (password redacted) [+ "/" + path]; version the
// commit cloned. Clones (shallow, sparse when a path is given) are tried up
// to three times; the clone must hold at least one file at the path. `type`
// is "openapi" for Kubernetes API documents, "crd" otherwise.
SourcePtr NewGitSource(project::v2alpha1::APIGitReference ref, std::shared_ptr<const git::Cloner> cloner,
                       std::shared_ptr<const git::AuthProvider> auth, std::string proxy_url, SourceType type);

// A web address (the project file's API dependency reference), fetched with
// GET (60 s per request, redirects followed, http and https only). ID
// "http://" + the address (password redacted); version the content hash of
// the downloaded file; the file is named by the last path element of the
// address (see HTTPFilename).
SourcePtr NewHTTPSource(project::v2alpha1::APIHTTPReference ref, SourceType type);

// The name a downloaded document is stored under: the last element of the
// address's path (trailing "/" ignored); for an empty path "crd.yaml" when
// the address mentions "yaml" or "yml", else "openapi.json" for an
// "openapi" source, else "crd".
std::string HTTPFilename(std::string_view url, std::string_view type);

// The ref a git source clones: "" -> "refs/heads/main"; a 40-digit
// hexadecimal commit and "refs/..." stay; "1.2", "v1.2.3" -> "refs/tags/...";
// anything else -> "refs/heads/...".
std::string NormalizeRef(std::string_view ref);

// The CustomResourceDefinitions of the project file and of the test kinds
// (meta.dev.morvane.io) compiled into the program. ID "qo://apis"; version
// the SHA-256 of the definitions (changes only with the program); resources
// a writable copy-on-write view of them that never touches the disk. Type
// "crd".
SourcePtr NewMetaAPIsSource();

}  // namespace qo::schemas::sources
