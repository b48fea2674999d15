// The functions step of a build: one package image per function and
// architecture, on top of the function's runtime image, and one dependency
// of the configuration per function, pinned to its index digest.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "internal/project/builder/internal.h"
#include "internal/xpkg/build.h"
#include "internal/xpkg/index.h"
#include "internal/xpkg/parser.h"
#include "internal/xpkg/source.h"
#include "lib/ctx/task_group.h"
#include "lib/fs/temp.h"
#include "lib/gofmt/sprintf.h"
#include "lib/oci/name/name.h"
#include "lib/oci/tarball/tarball.h"
#include "lib/oci/v1/io.h"
#include "lib/tar/tar.h"
#include "lib/yaml/writer.h"

namespace qo::project::builder {

namespace {

// Turns a project's functions into package images and configuration dependencies. ResolveFunctions
// takes the declared list or derives one from the functions folder, and BuildFunctions runs one
// task per entry. A task loads runtime images from archives or builds them from source, wraps each
// in a package, indexes the packages and takes the index digest. Tasks work on local values and
// merge into the shared result under a mutex at the end, so a function that fails adds nothing to
// it. HostPath maps the virtual project file system to real paths where one exists.
constexpr std::string_view kFunctionAPIVersion = "pkg.crossplane.io/v1";

// Works on a copy of the paths, so filling in the defaults leaves the caller's project unchanged.
// A project with no spec or no paths gets the default folder.
std::string FunctionsDir(const v2alpha1::Project& proj) {
  v2alpha1::ProjectPaths paths = proj.spec && proj.spec->paths ? *proj.spec->paths : v2alpha1::ProjectPaths{};
  paths.Default();
  return fs::Clean(paths.functions);
}

std::vector<std::string> Architectures(const v2alpha1::Project& proj) {
  return proj.spec ? proj.spec->architectures.Get() : std::vector<std::string>{};
}

// Go's %v of a list of texts.
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i > 0 ? " " : "") + items[i];
  return out + "]";
}

// Reads one image from the image archive at `path`. A gzip archive must
// start with the gzip header. The archive is read in place when it lies on
// disk, else copied to a temporary file first.
Result<v1::ImagePtr> ReadArchiveImage(const fs::FsPtr& project_fs, const std::string& path, bool gzip) {
  auto file = QO_TRY(project_fs->Open(path));
  if (gzip) {
    char magic[2] = {0, 0};
    size_t got = 0;
    // A read may return fewer bytes than asked for, so the loop goes on until both header bytes
    // are in or the file ends. An empty file then gives "EOF" and a one-byte file "invalid
    // header".
    while (got < 2) {
      size_t n = QO_TRY(file->Read(std::span<char>(magic + got, 2 - got)));
      if (n == 0) break;
      got += n;
    }
    if (got == 0) return Fail("EOF");
    if (got < 2 || static_cast<unsigned char>(magic[0]) != 0x1f || static_cast<unsigned char>(magic[1]) != 0x8b) {
      return Fail("gzip: invalid header");
    }
    // The header check consumed two bytes; the copy further down reads from the current position
    // and would otherwise lose them.
    QO_TRY(file->Seek(0, SEEK_SET));
  }
  std::shared_ptr<oci::tarball::Tarball> tb;
  if (auto host = HostPath(project_fs, path)) {
    (void)file->Close();
    tb = QO_TRY(oci::tarball::Tarball::Open(*host));
  } else {
    // The temporary file only reserves a name here. Its descriptor is closed at once because the
    // copy below writes through AtomicFile, by path.
    fs::OwnedFile made = QO_TRY(fs::OpenUserTempFile("runtime-", ".tar"));
    ::close(made.fd);
    std::string tmp = std::move(made.path);
    Status copied = [&]() -> Status {
      auto out = QO_TRY(v1::AtomicFile::Create(tmp, 0600));
      tar::FileSource in(*file);
      QO_TRY(v1::Copy(in, *out));
      return out->Commit();
    }();
    (void)file->Close();
    // The lambda gathers every copy failure in one status, so the temporary file is removed here
    // before the error is passed on.
    if (!copied) {
      ::unlink(tmp.c_str());
      return Fail(copied.error());
    }
    tb = QO_TRY(oci::tarball::Tarball::OpenTemporary(tmp));
  }
  return tb->Image("");
}

Result<std::vector<v1::ImagePtr>> BuildDirectoryRuntime(const ctx::Ctx& ctx, const FunctionBuildSettings& settings,
                                                        const fs::FsPtr& project_fs, const v2alpha1::Project& proj,
                                                        const std::string& name) {
  std::string fn_dir = fs::Join(FunctionsDir(proj), name);
  auto builder = settings.identifier->Identify(project_fs, fn_dir, settings.builder);
  if (!builder) return Fail(Wrap(builder.error(), "failed to find a builder"));
  // The builder also gets a host path. A configured base path wins: "/src/p" with folder
  // "functions" and name "fn-a" gives "/src/p/functions/fn-a". Otherwise the path is derived from
  // the file system, and if that has no place on disk, the path inside the project is used with a
  // "/" in front.
  std::string host;
  if (!settings.project_base_path.empty()) {
    host = fs::Join({settings.project_base_path, FunctionsDir(proj), name});
  } else {
    host = HostPath(project_fs, fn_dir).value_or("/" + fn_dir);
  }
  // The builder sees a file system rooted at the function's own folder, so its paths are relative
  // to that folder and not to the project.
  auto images = (*builder)->Build(ctx, fs::NewBasePathFs(project_fs, fn_dir), Architectures(proj), host);
  if (!images) return Fail(Wrap(images.error(), "failed to build runtime images"));
  return images;
}

// Picks the way to get runtime images from the function's source. Any value other than the two
// known ones is an error, so a new source kind needs a branch here and, if it can carry examples,
// one in BuildFunction.
Result<std::vector<v1::ImagePtr>> RuntimeImages(const ctx::Ctx& ctx, const FunctionBuildSettings& settings,
                                                const fs::FsPtr& project_fs, const v2alpha1::Project& proj,
                                                const v2alpha1::Function& fn) {
  if (fn.source == v2alpha1::kFunctionSourceTarball) {
    return LoadTarballRuntime(project_fs, fn.tarball.value_or(v2alpha1::FunctionTarball{}), Architectures(proj));
  }
  if (fn.source == v2alpha1::kFunctionSourceDirectory) {
    return BuildDirectoryRuntime(ctx, settings, project_fs, proj, fn.Name());
  }
  return Fail(gofmt::Sprintf("unsupported function source %q", fn.source));
}

// The package images of one function, one per runtime image.
Result<std::vector<v1::ImagePtr>> BuildFunction(const ctx::Ctx& ctx, const FunctionBuildSettings& settings,
                                                const fs::FsPtr& project_fs, const v2alpha1::Project& proj,
                                                const v2alpha1::Function& fn) {
  const std::string name = fn.Name();
  // The metadata is generated, not read from the project, so it goes into an in-memory file system
  // that serves as the package's root folder.
  fs::FsPtr pkg_fs = fs::NewMemMapFs();
  auto text = yaml::JSONToYAML(FnMetaFromProject(proj, name));
  if (!text) return Fail(Wrap(text.error(), "failed to marshal function metadata"));
  if (auto st = fs::WriteFile(*pkg_fs, "/crossplane.yaml", *text, 0644); !st) {
    return Fail(Wrap(st.error(), "failed to write function metadata"));
  }

  // Examples are optional. This placeholder source stays in use for tarball functions, and for
  // directory functions whose "examples" entry is missing or is not a folder.
  xpkg::BackendPtr examples = xpkg::NewEchoSource("");
  if (fn.source == v2alpha1::kFunctionSourceDirectory) {
    std::string dir = fs::Join({FunctionsDir(proj), name, "examples"});
    auto info = project_fs->Stat(dir);
    // Only "not exist" counts as having no examples. Any other error stops the build, so that a
    // package does not silently lose its examples.
    if (!info && !Is(info.error(), fs::kNotExist)) return Fail(Wrap(info.error(), "failed to check for examples"));
    if (info && info->IsDir()) {
      examples = xpkg::NewFolderSource(project_fs, dir, {xpkg::SkipNotYAML()});
    }
  }

  auto parser = xpkg::NewPackageParser();
  if (!parser) return Fail(Wrap(parser.error(), "failed to create parser"));
  auto runtimes = QO_TRY(RuntimeImages(ctx, settings, project_fs, proj, fn));

  std::vector<v1::ImagePtr> out;
  out.reserve(runtimes.size());
  // One builder serves all runtimes: the packages of a function share metadata and examples and
  // differ in the runtime image passed to Build.
  xpkg::Builder b(xpkg::NewFolderSource(pkg_fs, "/"), examples, nullptr, nullptr, *parser, xpkg::ExamplesParser{});
  for (const auto& runtime : runtimes) {
    auto built = b.Build(ctx, {xpkg::WithController(runtime)});
    if (!built) return Fail(Wrap(built.error(), "failed to build function package"));
    out.push_back(std::move(built->image));
  }
  return out;
}

}  // namespace

// Peels off nested base-path views, translating the path at each layer, until a file system of
// another kind is reached. With a view rooted at "/src/p" over the OS file system, "functions/a"
// becomes "/functions/a" and then "/src/p/functions/a". An empty result means that the path has no
// known place on disk, and callers must have a fallback.
std::optional<std::string> HostPath(const fs::FsPtr& fsys, std::string_view path) {
  fs::Fs* cur = fsys.get();
  std::string p = fs::Clean("/" + std::string(path));
  while (auto* view = dynamic_cast<fs::BasePathFs*>(cur)) {
    auto real = view->RealPath(p);
    if (!real) return std::nullopt;
    p = *real;
    cur = view->Source().get();
  }
  if (cur == nullptr || cur->Name() != "OsFs") return std::nullopt;
  auto abs = fs::Abs(p);
  if (!abs) return std::nullopt;
  return *abs;
}

// A non-empty declared list is used as it stands and the folder is not searched, so the two are
// never merged. A missing functions folder means no functions, not a failure.
Result<std::vector<v2alpha1::Function>> ResolveFunctions(const v2alpha1::Project& proj, fs::FsPtr project_fs,
                                                         const IgnoreMatcherPtr& matcher) {
  if (proj.spec && !proj.spec->functions.empty()) return proj.spec->functions;
  std::string dir = FunctionsDir(proj);
  auto entries = project_fs->ReadDir(dir);
  if (!entries) {
    if (Is(entries.error(), fs::kNotExist)) return std::vector<v2alpha1::Function>{};
    return Fail(Wrap(entries.error(), "failed to list functions directory"));
  }
  std::vector<v2alpha1::Function> out;
  for (const auto& e : *entries) {
    if (!e.IsDir()) continue;
    // The matcher gets the path with the functions folder in front, so a pattern such as
    // "functions/old" applies. The entry is passed as a directory, which lets patterns ending in
    // "/" match too.
    if (Ignored(matcher, fs::Join(dir, e.name), true)) continue;
    v2alpha1::Function fn;
    fn.source = std::string(v2alpha1::kFunctionSourceDirectory);
    fn.directory = v2alpha1::FunctionDirectory{e.name};
    out.push_back(std::move(fn));
  }
  return out;
}

// Tries the plain archive before the compressed one: prefix "out/fn" and "amd64" give
// "out/fn-amd64.tar", then "out/fn-amd64.tar.gz". The first file that exists decides the outcome;
// if it cannot be loaded, the call fails without trying the other.
Result<RuntimeImage> LoadRuntimeImage(fs::FsPtr project_fs, const std::string& prefix, const std::string& arch) {
  struct Candidate {
    std::string path;
    bool gzip;
  };
  const Candidate candidates[] = {{prefix + "-" + arch + ".tar", false}, {prefix + "-" + arch + ".tar.gz", true}};
  std::vector<std::string> looked;
  for (const auto& c : candidates) {
    looked.push_back(c.path);
    auto exists = fs::Exists(*project_fs, c.path);
    if (!exists) return Fail(Wrap(exists.error(), gofmt::Sprintf("failed to stat runtime image %q", c.path)));
    if (!*exists) continue;
    auto img = ReadArchiveImage(project_fs, c.path, c.gzip);
    if (!img) {
      return Fail(Wrap(img.error(),
                       gofmt::Sprintf("failed to load runtime image for architecture %q from %q", arch, c.path)));
    }
    return RuntimeImage{std::move(*img), c.path};
  }
  return Fail(gofmt::Sprintf("no runtime image found for architecture %q: looked for %s", arch, ListText(looked)));
}

// Returns one image per architecture, in the order given. No architectures means an empty list and
// no error.
Result<std::vector<v1::ImagePtr>> LoadTarballRuntime(fs::FsPtr project_fs, const v2alpha1::FunctionTarball& tarball,
                                                     const std::vector<std::string>& architectures) {
  std::vector<v1::ImagePtr> out;
  for (const auto& arch : architectures) {
    auto rt = QO_TRY(LoadRuntimeImage(project_fs, tarball.path_prefix, arch));
    auto cfg = rt.image->ConfigFile(ctx::Background());
    if (!cfg) return Fail(Wrap(cfg.error(), gofmt::Sprintf("failed to read config for runtime image %q", rt.path)));
    // The file name only claims an architecture. The image's own config must agree, since
    // BuildFunctions later takes the tag from the package image's config.
    if (cfg->Architecture() != arch) {
      return Fail(gofmt::Sprintf("runtime image %q reports architecture %q but was expected to be %q", rt.path,
                                 cfg->Architecture(), arch));
    }
    out.push_back(std::move(rt.image));
  }
  return out;
}

Result<BuiltFunctions> BuildFunctions(const ctx::Ctx& ctx, const FunctionBuildSettings& settings,
                                      fs::FsPtr project_fs, const v2alpha1::Project& proj,
                                      const std::vector<v2alpha1::Function>& fns) {
  BuiltFunctions result;
  std::mutex mu;  // guards result
  const std::string repository = proj.spec ? proj.spec->repository : "";
  // A limit of 0 is raised to 1, so at least one task can run.
  ctx::TaskGroup group(ctx, static_cast<int>(std::max<uint32_t>(settings.max_concurrency, 1)));
  for (const auto& entry : fns) {
    // Each task holds its own copy of the function and refers to everything else by reference.
    // That requires Wait to return before this function's locals go away.
    group.Go([&, fn = entry](const ctx::Ctx& c) -> Status {
      const std::string fn_name = fn.Name();
      QO_TRY(c.Check());
      auto images = BuildFunction(c, settings, project_fs, proj, fn);
      if (!images) return Fail(Wrap(images.error(), gofmt::Sprintf("failed to build function %q", fn_name)));
      auto index = xpkg::BuildIndex(c, *images);
      if (!index) return Fail(Wrap(index.error(), gofmt::Sprintf("failed to construct index for function image %q", fn_name)));
      auto digest = index->index->Digest(c);
      if (!digest) return Fail(Wrap(digest.error(), gofmt::Sprintf("failed to get index digest for function image %q", fn_name)));

      const std::string fn_repo = FunctionRepository(repository, fn_name);
      pkgmeta::Dependency dep;
      dep.api_version = std::string(kFunctionAPIVersion);
      dep.kind = "Function";
      dep.package = fn_repo;
      // Pinning to the digest of the index, not of a single image, lets one dependency cover all
      // architectures.
      dep.version = digest->String();

      // Tags are prepared before the lock is taken, so an error here leaves the result untouched
      // and the lock is held only for the merge. An "amd64" image gets the tag fn_repo + ":amd64".
      std::vector<std::pair<std::string, v1::ImagePtr>> tagged;
      for (const auto& img : index->images) {
        auto cfg = img->ConfigFile(c);
        if (!cfg) return Fail(Wrap(cfg.error(), gofmt::Sprintf("failed to get config for function image %q", fn_name)));
        auto tag = name::Tag::New(fn_repo + ":" + cfg->Architecture());
        if (!tag) return Fail(Wrap(tag.error(), gofmt::Sprintf("failed to construct tag for function image %q", fn_name)));
        tagged.emplace_back(tag->String(), img);
      }
      std::lock_guard lock(mu);
      result.deps.push_back(std::move(dep));
      // The map is keyed by tag, so if two images of a function share an architecture, the later
      // one replaces the earlier.
      for (auto& [tag, img] : tagged) result.images[tag] = std::move(img);
      return Ok();
    });
  }
  QO_TRY(group.Wait());
  // Tasks finish in varying order. Sorting by package keeps the dependency list from depending on
  // which function was built first.
  std::stable_sort(result.deps.begin(), result.deps.end(),
                   [](const pkgmeta::Dependency& a, const pkgmeta::Dependency& b) {
                     return a.package.value_or("") < b.package.value_or("");
                   });
  return result;
}

}  // namespace qo::project::builder
