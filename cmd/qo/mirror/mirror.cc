// What the mirror commands share: the mirrorer and its three ways of
// mirroring one artifact, reference helpers, the keychain of fixed
// credentials, the archive packer and the printed imageConfig overlay.
#include "cmd/qo/mirror/mirror.h"

#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "lib/ctx/task_group.h"
#include "lib/fs/fs.h"
#include "lib/fs/temp.h"
#include "lib/oci/layout/layout.h"
#include "lib/oci/name/name.h"
#include "lib/oci/v1/media_types.h"
#include "lib/tar/gzip.h"
#include "lib/tar/tar.h"

namespace qo::cmd::mirror {

namespace {

namespace layout = qo::oci::layout;

constexpr std::string_view kOCIIndex = "application/vnd.oci.image.index.v1+json";
constexpr std::string_view kDockerManifestList = "application/vnd.docker.distribution.manifest.list.v2+json";

// Blob transfers of one artifact at once; artifacts themselves run side by
// side where a command allows it.
int BlobJobs() { return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 4, 16); }

// A private folder in the user's temporary folder; those of killed runs
// go when the next one is made.
Result<std::string> MakeTempLayoutDir() { return fs::MakeUserTempDir("mirror-"); }

struct RemoveOnExit {
  std::string dir;
  ~RemoveOnExit() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

std::string Mirrorer::Reference(std::string_view repository, std::string_view identifier) {
  const bool digest = identifier.starts_with("sha256:");
  return fmt::format("{}{}{}", repository, digest ? "@" : ":", identifier);
}

std::string Mirrorer::ArchivePath(std::string_view reference) const {
  return fs::Join(output_dir, oci_chart::GetArtifactName(reference) + ".tgz");
}

std::string Mirrorer::Destination(std::string_view reference) const {
  return destination_registry + "/" + oci_chart::RemoveDomainAndOrg(reference);
}

Status Mirrorer::CheckTargets(const std::vector<std::string>& references) const {
  auto check = [&](bool on, auto&& target_of, std::string_view what) -> Status {
    if (!on) return Ok();
    std::map<std::string, std::string> first;
    for (const std::string& ref : references) {
      std::string target = target_of(ref);
      auto [it, fresh] = first.emplace(target, ref);
      if (!fresh && it->second != ref) {
        return Fail(Errorf("{} and {} would both be mirrored to the {} {}; mirror them in separate runs", it->second,
                           ref, what, target));
      }
    }
    return Ok();
  };
  QO_TRY(check(!output_dir.empty(), [&](const std::string& r) { return ArchivePath(r); }, "archive"));
  QO_TRY(check(!destination_registry.empty(), [&](const std::string& r) { return Destination(r); }, "destination"));
  return Ok();
}

Status Mirrorer::Mirror(const ctx::Ctx& ctx, qoterm::Printer& printer, std::string_view repository,
                        std::string_view identifier) const {
  std::string ref = Reference(repository, identifier);
  if (dry_run) return DryRun(ctx, printer, ref);
  if (!output_dir.empty()) QO_TRY(Archive(ctx, printer, ref));
  if (!destination_registry.empty()) QO_TRY(Copy(ctx, printer, ref));
  return Ok();
}

Status Mirrorer::DryRun(const ctx::Ctx& ctx, qoterm::Printer& printer, const std::string& reference) const {
  auto ref = name::ParseReference(reference);
  Status fetched = Ok();
  if (!ref) {
    fetched = Fail(ref.error());
  } else if (auto got = fetch ? fetch(ctx, *ref, options) : remote::Get(ctx, *ref, options); !got) {
    fetched = Fail(got.error());
  }
  if (!fetched) return Fail(Wrap(fetched.error(), fmt::format("artifact is not available in registry {}", reference)));
  if (!output_dir.empty()) {
    printer.Println(fmt::format("crane pull --format oci --platform all {} {}", reference,
                                fs::Join(output_dir, oci_chart::GetArtifactName(reference))));
  }
  if (!destination_registry.empty()) printer.Println(fmt::format("crane copy {} {}", reference, Destination(reference)));
  return Ok();
}

Status Mirrorer::Archive(const ctx::Ctx& ctx, qoterm::Printer& printer, const std::string& reference) const {
  const std::string path = ArchivePath(reference);
  auto ref = name::ParseReference(reference);
  if (!ref) return Fail(Wrap(ref.error(), "invalid artifact reference"));
  auto desc = remote::Get(ctx, *ref, options);
  if (!desc) return Fail(Wrap(desc.error(), "error pulling artifact"));
  auto dir = MakeTempLayoutDir();
  if (!dir) return Fail(Wrap(dir.error(), "error creating temporary layout directory"));
  RemoveOnExit cleanup{*dir};
  auto l = layout::Layout::Create(*dir);
  if (!l) return Fail(Wrap(l.error(), "error writing layout"));
  layout::AppendOptions append{.annotations = {{std::string(layout::kRefName), ref->Name()}}};
  const std::string& mt = desc->descriptor.media_type;
  if (mt == kOCIIndex || mt == kDockerManifestList) {
    auto idx = remote::Index(ctx, *ref, options);
    if (!idx) return Fail(Wrap(idx.error(), "error reading image index"));
    if (auto st = l->AppendIndex(ctx, *idx, append); !st) {
      return Fail(Wrap(st.error(), "error appending image index to layout"));
    }
  } else {
    auto img = remote::Image(ctx, *ref, options);
    if (!img) return Fail(Wrap(img.error(), "error reading image"));
    if (auto st = l->AppendImage(ctx, *img, append); !st) {
      return Fail(Wrap(st.error(), "error appending image to layout"));
    }
  }
  if (auto st = PackLayout(*dir, path); !st) return Fail(Wrap(st.error(), fmt::format("error saving image {}", path)));
  printer.Println(fmt::format("Successfully mirrored artifact '{}' to destination '{}'", reference, path));
  return Ok();
}

Status Mirrorer::Copy(const ctx::Ctx& ctx, qoterm::Printer& printer, const std::string& reference) const {
  const std::string dest = Destination(reference);
  Status st = [&]() -> Status {
    auto src = QO_TRY(name::ParseReference(reference));
    auto dst = QO_TRY(name::ParseReference(dest));
    return remote::Copy(ctx, src, dst, options);
  }();
  if (!st) return Fail(Wrap(st.error(), fmt::format("copy/push failed {}", reference)));
  printer.Println(fmt::format("Successfully mirrored artifact '{}' to destination '{}'", reference, dest));
  return Ok();
}

Result<Mirrorer> NewMirrorer(const CommonFlags& flags, authn::KeychainPtr keychain) {
  if (flags.OutputDir.empty() && flags.DestinationRegistry.empty()) {
    return Fail(New("either --output-dir or --destination-registry must be specified"));
  }
  // The copies run their blob transfers on threads of their own, and the C
  // library gives threads memory arenas of their own, in which freed buffers
  // stay: each arena then holds its own peak. The transfers allocate little
  // while they run (their buffers are curl's, made once per transfer), so
  // one arena serves them as fast and holds the least (bench/mirror). Set
  // here, in the process that copies: the chart commands copy in the helper
  // program qo hands over to, and `qo space mirror` runs space-images
  // outside the mirror group.
  mallopt(M_ARENA_MAX, 1);
  Mirrorer m;
  if (!flags.OutputDir.empty()) {
    if (auto st = fs::NewOsFs()->MkdirAll(flags.OutputDir, 0750); !st) {
      return Fail(Wrap(st.error(), "failed to create or ensure directory exists"));
    }
    m.output_dir = std::filesystem::path(flags.OutputDir).lexically_normal().string();
    if (m.output_dir.size() > 1 && m.output_dir.back() == '/') m.output_dir.pop_back();
  }
  m.destination_registry = flags.DestinationRegistry;
  m.dry_run = flags.DryRun;
  m.options.keychain = std::move(keychain);
  m.options.jobs = BlobJobs();
  // Blobs shared by several artifacts of the run go over the wire once.
  m.options.written = std::make_shared<remote::BlobLocations>();
  m.fetch = [](const ctx::Ctx& ctx, const name::Reference& ref, const remote::Options& opts) {
    return remote::Get(ctx, ref, opts);
  };
  return m;
}

Result<std::pair<std::string, std::string>> ParseImageRef(std::string_view reference) {
  auto ref = name::ParseReference(reference);
  if (!ref) return Fail(Wrap(ref.error(), "invalid image reference"));
  return std::make_pair(ref->Context().Name(), ref->Identifier());
}

std::string RepoOf(std::string_view reference) {
  if (auto at = reference.find('@'); at != std::string_view::npos) return std::string(reference.substr(0, at));
  auto colon = reference.rfind(':');
  auto slash = reference.rfind('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    return std::string(reference.substr(0, colon));
  }
  return std::string(reference);
}

void PrintImageConfigOverlay(qoterm::Printer& printer, std::string_view destination,
                             const std::vector<std::string>& references) {
  std::set<std::string> repos;
  for (const auto& r : references) repos.insert(RepoOf(r));
  if (repos.empty()) return;
  printer.Println("");
  printer.Println("To build projects using the mirror, add these imageConfig entries to the project's morvane.yaml spec:");
  printer.Println("");
  printer.Println("imageConfig:");
  for (const auto& r : repos) {
    printer.Println("  - matchImages:");
    printer.Println("      - type: Prefix");
    printer.Println(fmt::format("        prefix: {}", r));
    printer.Println("    rewriteImage:");
    printer.Println(fmt::format("      prefix: {}/{}", destination, oci_chart::RemoveDomainAndOrg(r)));
  }
}

Result<authn::AuthenticatorPtr> StaticKeychain::Resolve(const ctx::Ctx&, std::string_view registry) const {
  // A resource may be a repository: its host is what comes before the
  // first "/".
  std::string host(registry.substr(0, registry.find('/')));
  auto it = entries_.find(host);
  if (it == entries_.end()) return authn::Anonymous();
  return authn::Basic(it->second.username, it->second.password);
}

Status PackLayout(const std::string& dir, const std::string& path) {
  auto os = fs::NewOsFs();
  std::filesystem::path target(path);
  // Copies of this archive that killed runs left beside it go first.
  fs::RemoveStaleTemps(*os, target.has_parent_path() ? target.parent_path().string() : ".",
                       target.filename().string());
  const std::string tmp = (target.parent_path() / fs::TempFileName(target.filename().string())).string();
  bool renamed = false;
  struct Cleanup {
    const std::string& tmp;
    const bool& renamed;
    ~Cleanup() {
      if (!renamed) ::unlink(tmp.c_str());
    }
  } cleanup{tmp, renamed};

  auto file = QO_TRY(os->OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  tar::FileSink sink(*file);
  tar::GzipWriter gz(sink);
  tar::Writer tw(gz);
  Status walked = fs::Walk(*os, dir, [&](const std::string& p, const fs::FileInfo* info, const Error* err) -> Status {
    if (err != nullptr) return Fail(*err);
    if (p == dir) return Ok();
    std::string rel = std::filesystem::path(p).lexically_relative(dir).generic_string();
    std::string link;
    if (info->IsSymlink()) {
      link = QO_TRY(os->Readlink(p));
    } else if (!info->IsDir() && !info->IsRegular()) {
      return Fail(New("tar: cannot add non-regular file"));
    }
    auto hdr = QO_TRY(tar::FileInfoHeader(*info, link));
    hdr.name = info->IsDir() ? rel + "/" : rel;
    QO_TRY(tw.WriteHeader(hdr));
    if (info->IsRegular() && !info->IsDir()) {
      auto in = QO_TRY(os->Open(p));
      tar::FileSource src(*in);
      QO_TRY(tw.WriteFrom(src));
      QO_TRY(in->Close());
    }
    return Ok();
  });
  Status closed = Ok();
  if (walked) closed = tw.Close();
  if (walked && closed) closed = gz.Close();
  if (walked && closed) closed = file->Sync();
  Status file_closed = file->Close();
  QO_TRY(walked);
  QO_TRY(closed);
  QO_TRY(file_closed);
  QO_TRY(os->Rename(tmp, path));
  renamed = true;
  return Ok();
}

Status ForEachBounded(const ctx::Ctx& ctx, size_t n, int limit,
                      const std::function<Status(const ctx::Ctx&, size_t)>& fn) {
  if (n == 0) return Ok();
  // Workers of their own, each taking the next item when it is done with
  // one: on the process's pool an item would queue behind the blob
  // transfers of the items already running, leaving slots empty.
  const int runners = static_cast<int>(std::min<size_t>(n, static_cast<size_t>(std::max(1, limit))));
  ctx::WorkerPool pool(std::max(1, runners - 1));
  std::mutex mu;
  std::optional<Error> first;
  QO_TRY(ctx::ParallelFor(
      ctx, n, runners,
      [&](const ctx::Ctx& c, size_t i) -> Status {
        // ParallelFor stops at the first error; items report through
        // `first` instead so that the others go on.
        if (auto st = fn(c, i); !st) {
          std::lock_guard lock(mu);
          if (!first) first = st.error();
        }
        return Ok();
      },
      pool));
  if (first) return Fail(*first);
  return Ok();
}

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Cmd(&Cmd::build_images, "build-images").Help("Mirror all container images required for building projects.");
  s.Cmd(&Cmd::space_images, "space-images")
      .Help("Mirror all container images required for a specific version of Morvane Spaces.");
  s.Cmd(&Cmd::package_images, "package-images")
      .Help("Mirror Crossplane packages and all their dependencies recursively.");
  s.Cmd(&Cmd::kvd_images, "kvd-images")
      .Help("Mirror the KVD Helm chart and all container images required to install it.");
}

}  // namespace qo::cmd::mirror
