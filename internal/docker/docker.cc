/*
 * Drives a container engine through clients that each last for one operation. StartContainer runs
 * its options over one config, makes sure of the image, creates the container, unpacks archives
 * into it, starts it and only then joins networks. A wait turns a non-zero exit into an error
 * holding the logs, so it has to come before the container is removed. Copying out streams the
 * engine's tar answer through EntryPath, which settles where an entry may land, and WriteEntry,
 * which writes one file under a size limit.
 */
#include "internal/docker/docker.h"

#include <fcntl.h>

#include <vector>

#include <fmt/format.h>

#include "lib/docker/auth.h"
#include "lib/docker/client.h"
#include "lib/gofmt/quote.h"
#include "lib/oci/authn/authn.h"
#include "lib/tar/tar.h"

namespace qo::internal_docker {

namespace {

Result<std::unique_ptr<docker::Client>> NewClient() { return docker::Client::FromEnv(); }

Result<std::string> DefaultRegistryAuth(const ctx::Ctx& ctx, std::string_view image) {
  auto keychain = authn::DefaultKeychain();
  return docker::RegistryAuthFor(ctx, *keychain, image);
}

// Any failed inspect counts as a missing image and leads to a pull, so an engine that cannot
// answer at all shows up here as a pull error. StartContainer drops the ID given back and creates
// from the name it was called with.
Result<std::string> EnsureImage(const ctx::Ctx& ctx, docker::Client& client, std::string_view image) {
  if (auto found = client.ImageInspect(ctx, image)) return found->ID;
  std::string auth = QO_TRY(DefaultRegistryAuth(ctx, image));
  auto pull = client.ImagePull(ctx, image, {.registry_auth = auth});
  if (!pull) return Fail(Wrapf(pull.error(), "failed to pull image {}", gofmt::Quote(image)));
  // The engine answers a pull with a stream of progress messages, and a failure part way through
  // is reported inside that stream after a successful status. The image can be relied on only once
  // the stream has been read to its end.
  if (auto read = docker::ReadJSONMessages(**pull, false); !read) {
    return Fail(Wrapf(read.error(), "failed to read image pull output for {}", image));
  }
  auto found = client.ImageInspect(ctx, image);
  if (!found) return Fail(Wrapf(found.error(), "failed to inspect image {} after pulling it", gofmt::Quote(image)));
  return found->ID;
}

// A tar entry's name made relative to the destination, or nothing for the
// copied folder itself. Names that would lead outside are an error.
Result<std::optional<std::string>> EntryPath(std::string_view name, std::string_view base) {
  // With base `out`, the entry `out/sub/b.txt` becomes `sub/b.txt`, and `out/` becomes empty,
  // which cleans to `.`, the folder itself. When a single file `a.txt` is copied, the base is
  // `a.txt` too, the prefix `a.txt/` does not match, and the file keeps its name.
  std::string_view rel = name;
  std::string prefix = std::string(base) + "/";
  if (rel.starts_with(prefix)) rel.remove_prefix(prefix.size());
  std::string clean = fs::Clean(rel);
  if (clean == ".") return std::optional<std::string>();
  // Tested after cleaning, since a `..` may sit in the middle: `out/../../evil` loses its prefix,
  // stays `../../evil` and is refused, while `a/../b` is just `b`. The slash in `../` lets a file
  // named `..x` pass.
  if (fs::IsAbs(clean) || clean == ".." || clean.starts_with("../")) {
    return Fail(Errorf("refusing to write {} outside the destination", gofmt::Quote(name)));
  }
  return std::optional<std::string>(clean);
}

Status WriteEntry(fs::Fs& dest, const std::string& path, const tar::Header& hdr, tar::Reader& reader) {
  // The size comes from the header and is checked before Create, so an oversized entry leaves no
  // file. Entries written earlier stay in place.
  if (hdr.size > kMaxCopyFileSize) {
    return Fail(Errorf("file {} is {} bytes, over the limit of {} bytes", hdr.name, hdr.size, kMaxCopyFileSize));
  }
  auto file = QO_TRY(dest.Create(path));
  std::vector<char> buf(64 * 1024);
  // Reads at most 64 KiB at a time, so memory does not grow with the file. A read of 0 bytes marks
  // the end of this entry, not of the archive.
  auto copy = [&]() -> Status {
    for (;;) {
      size_t n = QO_TRY(reader.Read(buf));
      if (n == 0) return Ok();
      QO_TRY(file->Write(std::string_view(buf.data(), n)));
    }
  };
  // A failed copy still closes the file before its error goes up; what was written so far is not
  // deleted.
  if (auto st = copy(); !st) {
    if (auto closed = file->Close(); !closed) return Fail(Wrap(closed.error(), "error while closing file"));
    return st;
  }
  // Close is checked after a full copy as well, since a file system may report a failed write only
  // then.
  if (auto closed = file->Close(); !closed) return Fail(Wrapf(closed.error(), "error closing file {}", hdr.name));
  return Ok();
}

}  // namespace

// Replaces the whole command, so the last such option in a list wins. The captured vector is
// copied out, not moved, so one option may serve several starts.
StartContainerOption StartWithCommand(std::vector<std::string> command) {
  return [command = std::move(command)](StartContainerConfig& c) { c.container_config.Cmd = command; };
}

// Adds to the environment instead of replacing it: an option with `A=1` followed by one with `B=2`
// gives both, in that order.
StartContainerOption StartWithEnv(std::vector<std::string> env) {
  return [env = std::move(env)](StartContainerConfig& c) {
    c.container_config.Env.insert(c.container_config.Env.end(), env.begin(), env.end());
  };
}

StartContainerOption StartWithWorkingDirectory(std::string dir) {
  return [dir = std::move(dir)](StartContainerConfig& c) { c.container_config.WorkingDir = dir; };
}

StartContainerOption StartWithBindMount(std::string host_path, std::string container_path) {
  return [bind = fmt::format("{}:{}", host_path, container_path)](StartContainerConfig& c) {
    // The host config is shared with StartWithVolumeMount. Making it only when absent keeps the
    // mounts that earlier options added.
    if (!c.host_config) c.host_config.emplace();
    c.host_config->Binds.push_back(bind);
  };
}

StartContainerOption StartWithVolumeMount(std::string volume, std::string container_path) {
  return [volume = std::move(volume), target = std::move(container_path)](StartContainerConfig& c) {
    if (!c.host_config) c.host_config.emplace();
    c.host_config->Mounts.push_back({.Type = "volume", .Source = volume, .Target = target});
  };
}

StartContainerOption StartWithNetworkID(std::string network_id) {
  return [id = std::move(network_id)](StartContainerConfig& c) { c.networks.push_back(id); };
}

// Archives for one path pile up in option order, so a later one can overwrite files of an earlier
// one. Different paths are unpacked in the map's sorted order, whatever the order of the options.
StartContainerOption StartWithCopyFiles(std::string container_path, std::string tar_archive) {
  return [path = std::move(container_path), archive = std::move(tar_archive)](StartContainerConfig& c) {
    c.copy_files[path].push_back(archive);
  };
}

Status Check(const ctx::Ctx& ctx) {
  auto client = QO_TRY(NewClient());
  if (auto ping = client->Ping(ctx); !ping) return Fail(Wrap(ping.error(), "failed to ping docker daemon"));
  return Ok();
}

Result<std::optional<docker::ContainerSummary>> GetContainerByName(const ctx::Ctx& ctx, std::string_view name,
                                                                   bool all) {
  auto client = QO_TRY(NewClient());
  auto list = client->ContainerList(ctx, {.all = all, .filters = {{"name", {std::string(name)}}}});
  if (!list) return Fail(Wrap(list.error(), "failed to list containers"));
  // The engine's name filter matches parts of names too; only an exact name
  // counts.
  std::string wanted = "/" + std::string(name);
  // The engine lists container names with a leading slash, so `web` is found as `/web`; the bare
  // form is accepted too.
  for (auto& c : *list) {
    for (const auto& n : c.Names) {
      if (n == wanted || n == name) return std::optional<docker::ContainerSummary>(std::move(c));
    }
  }
  return std::optional<docker::ContainerSummary>();
}

Result<std::optional<std::string>> GetContainerIDByName(const ctx::Ctx& ctx, std::string_view name, bool all) {
  auto c = QO_TRY(GetContainerByName(ctx, name, all));
  if (!c) return std::optional<std::string>();
  return std::optional<std::string>(c->ID);
}

Result<std::optional<std::string>> GetNetworkIDByName(const ctx::Ctx& ctx, std::string_view name) {
  auto client = QO_TRY(NewClient());
  auto list = client->NetworkList(ctx, {{"name", {std::string(name)}}});
  if (!list) return Fail(Wrap(list.error(), "failed to list networks"));
  // Network names carry no leading slash, so a plain comparison does. When several networks share
  // the name, the first one listed is taken.
  for (const auto& n : *list) {
    if (n.Name == name) return std::optional<std::string>(n.ID);
  }
  return std::optional<std::string>();
}

Result<std::string> StartContainer(const ctx::Ctx& ctx, std::string_view name, std::string_view image,
                                   const std::vector<StartContainerOption>& options) {
  StartContainerConfig cfg;
  cfg.container_config.Image = std::string(image);
  // Options run in list order, after the image is set and before the engine is asked anything, so
  // a later option sees what the earlier ones stored.
  for (const auto& opt : options) opt(cfg);
  auto client = QO_TRY(NewClient());
  QO_TRY(EnsureImage(ctx, *client, image));

  // Last look at the caller's context before the creation, which does not follow it: a cancel that
  // came during the pull ends here, with nothing to remove.
  QO_TRY(ctx.Check());
  // The creation itself is not interrupted: an engine that has begun to
  // create a container finishes even when the client goes away, and only
  // its answer tells the ID, without which the container could not be
  // removed. It is bounded, and a cancel that came meanwhile removes it.
  auto [create_ctx, create_cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::minutes(2));
  auto created = client->ContainerCreate(create_ctx, cfg.container_config,
                                         cfg.host_config ? &*cfg.host_config : nullptr, nullptr, name);
  if (!created) return Fail(Wrap(created.error(), "failed to create container"));
  const std::string& id = created->ID;
  // A cancel during creation removes named containers too. The removal runs on a fresh context,
  // because a call on the ended one would be cut short.
  if (auto err = ctx.Err()) {
    (void)client->ContainerRemove(ctx::Background(), id, true, true);
    return Fail(Wrap(*err, "failed to create container"));
  }
  // A container whose start was cancelled, or one without a name, is
  // removed: the caller never learns its ID, and without a name nobody could
  // find it again. A named one stays for the caller to inspect or remove.
  auto abandon = [&](Error err) -> Error {
    // The removal's own result is dropped, so the caller sees the error of the step that failed.
    if (ctx.Done() || name.empty()) (void)client->ContainerRemove(ctx::Background(), id, true, true);
    return err;
  };

  // Files go in between creation and start, so they are in place when the container's first
  // process runs.
  for (const auto& [path, archives] : cfg.copy_files) {
    std::string dest = fs::Clean(path);
    for (const auto& archive : archives) {
      tar::StringSource src(archive);
      if (auto st = client->CopyToContainer(ctx, id, dest, src); !st) {
        return Fail(abandon(Wrapf(st.error(), "failed to copy files to container path {}", dest)));
      }
    }
  }
  if (auto st = client->ContainerStart(ctx, id); !st) {
    return Fail(abandon(Wrap(st.error(), "failed to start container")));
  }
  // Joining comes after the start, so the command may already be running, or have ended, before a
  // network is there.
  for (const auto& network : cfg.networks) {
    if (auto st = client->NetworkConnect(ctx, network, id); !st) {
      return Fail(abandon(Wrapf(st.error(), "failed to connect container to network {}", gofmt::Quote(network))));
    }
  }
  return id;
}

Status StartContainerByID(const ctx::Ctx& ctx, std::string_view id) {
  auto client = QO_TRY(NewClient());
  if (auto st = client->ContainerStart(ctx, id); !st) return Fail(Wrap(st.error(), "failed to start container"));
  return Ok();
}

Status StopContainerByID(const ctx::Ctx& ctx, std::string_view id) {
  auto client = QO_TRY(NewClient());
  // The removal is forced and comes whatever the stop answered: an engine
  // that failed to stop the container in its grace period (under load, say)
  // would otherwise leave it behind for good.
  Status stopped = client->ContainerStop(ctx, id);
  // A stop error surfaces only when the removal fails as well, and then takes the place of the
  // removal's error. A failed stop followed by a removal that worked counts as success.
  if (auto st = client->ContainerRemove(ctx, id, true, true); !st) {
    if (!stopped) return Fail(Wrap(stopped.error(), "failed to stop container"));
    return Fail(Wrap(st.error(), "failed to remove container"));
  }
  return Ok();
}

Status RemoveContainerByID(const ctx::Ctx& ctx, std::string_view id) {
  auto client = QO_TRY(NewClient());
  if (auto st = client->ContainerRemove(ctx, id, true, true); !st) {
    return Fail(Wrap(st.error(), "failed to remove container"));
  }
  return Ok();
}

Status WaitForContainerByID(const ctx::Ctx& ctx, std::string_view id) {
  auto client = QO_TRY(NewClient());
  // The condition `not-running` already holds for a container that has ended, so a wait begun
  // after a quick command finished still gets its exit code.
  auto waited = client->ContainerWait(ctx, id, "not-running");
  if (!waited) return Fail(Wrap(waited.error(), "container unknown failure"));
  if (waited->StatusCode == 0) return Ok();

  auto logs = client->ContainerLogs(ctx, id, {.stdout = true, .stderr = true});
  if (!logs) return Fail(Wrap(logs.error(), "failed to get container logs"));
  // Without a terminal the engine multiplexes the two streams; the text
  // keeps them in the order they came.
  bool tty = false;
  // A failed inspect leaves `tty` false, and the logs are then read as multiplexed frames.
  if (auto inspect = client->ContainerInspect(ctx, id)) tty = inspect->Config.Tty;
  std::string text;
  if (tty) {
    auto all = (*logs)->ReadAll();
    if (!all) return Fail(Wrap(all.error(), "failed to read container logs"));
    text = std::move(*all);
  } else {
    auto append = [&](std::string_view b) {
      text.append(b);
      return Ok();
    };
    if (auto copied = docker::StdCopy(**logs, append, append); !copied) {
      return Fail(Wrap(copied.error(), "failed to read container logs"));
    }
  }
  int code = static_cast<int>(waited->StatusCode);
  return Fail(Errorf("container exited with non-zero status: {}, logs: {}", code, text).WithExitStatus(code));
}

Status CopyFromContainer(const ctx::Ctx& ctx, std::string_view id, std::string_view src, fs::Fs& dest) {
  auto client = QO_TRY(NewClient());
  auto copied = client->CopyFromContainer(ctx, id, src);
  if (!copied) return Fail(Wrap(copied.error(), "failed to copy files from container"));
  // Borrowed from `copied`, which has to stay alive as long as the tar reader pulls from the
  // stream.
  docker::BodyReader& stream = *copied->first;
  std::string base = fs::Base(src);
  tar::Reader reader(stream);
  for (;;) {
    auto next = reader.Next();
    if (!next) return Fail(Wrap(next.error(), "failed while reading tarball"));
    if (!*next) return Ok();
    const tar::Header& hdr = **next;
    // `\0` is the regular-file mark of old tar archives. Skipping links also protects the
    // destination: with a link `out/esc` to `/` written first, a later `out/esc/tmp/evil` would
    // land outside although its name passes EntryPath.
    if (hdr.typeflag != tar::kTypeReg && hdr.typeflag != '\0' && hdr.typeflag != tar::kTypeDir) continue;
    auto path = QO_TRY(EntryPath(hdr.name, base));
    if (!path) continue;
    if (hdr.typeflag == tar::kTypeDir) {
      // Folders get mode 0755 whatever the archive says.
      QO_TRY(dest.MkdirAll(*path, 0755));
      continue;
    }
    // No parent folders are made for a file, so its folder has to come earlier in the archive.
    QO_TRY(WriteEntry(dest, *path, hdr, reader));
  }
}

Result<std::string> TarFromContainer(const ctx::Ctx& ctx, std::string_view id, std::string_view src) {
  auto client = QO_TRY(NewClient());
  auto copied = client->CopyFromContainer(ctx, id, src);
  if (!copied) return Fail(Wrap(copied.error(), "failed to copy files from container"));
  // The whole archive is held in memory, and neither the size limit nor the entry filter of
  // CopyFromContainer applies: links are still in it.
  auto all = copied->first->ReadAll();
  if (!all) return Fail(Wrap(all.error(), "failed to copy files from container"));
  return std::move(*all);
}

}  // namespace qo::internal_docker
