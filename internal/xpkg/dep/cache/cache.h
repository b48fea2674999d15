// The package cache: every package version fetched as a dependency, kept on
// disk so that later commands read it (metadata, objects, dependencies,
// language schemas) without the registry.
//
//   auto c = QO_TRY(cache::NewLocal(home + "/.qo/cache"));
//   QO_TRY(c->Store(dep, pkg));                    // dep names a tag or digest
//   xpkg::ParsedPackage p = QO_TRY(c->Get(dep));   // fs::kNotExist when not cached
//
// One entry folder per version, at <root>/<registry>/<repository>@<tag> (or
// <root>/<package as written>@<digest> for a digest-pinned dependency):
//   package.ndjson         image identity, metadata, stored objects (one JSON per line)
//   crossplane.yaml        the metadata as YAML
//   <name>.yaml            each CRD and Composition (0600); XRDs as <name>.xrd.yaml
//   schema.<language>/     each language schema tree of the package
//   sha256:<hex>           empty marker named after the image digest, written last
//
// An entry is built in a temporary folder beside it and renamed into place,
// so readers in this and other processes see the old entry, the new one or
// none, never a part. An entry whose marker is missing (a tree damaged by
// hand or by an older writer) reads as not cached, so it is fetched again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/xpkg/reader.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/fs/watcher.h"

namespace qo::xpkg::dep::cache {

// A change somewhere below the cache root; subscribers use it only as a
// signal.
using Event = fs::WatchEvent;

// A subscriber's channel: room for one event. Safe for one receiver and
// any number of senders.
class EventChannel {
 public:
  // Waits for room; false when the channel was closed before or while
  // waiting (the event is dropped).
  bool Send(Event event);
  // The next event, waiting for it; nothing once closed and drained.
  std::optional<Event> Receive();
  // The next event if one arrives within `timeout`; nothing on time-out or
  // when closed and drained.
  std::optional<Event> Receive(std::chrono::milliseconds timeout);
  // Wakes every waiting sender and receiver; later sends are dropped.
  void Close();
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Event> slot_;
  bool closed_ = false;
};

using EventChannelPtr = std::shared_ptr<EventChannel>;

// What the dependency manager needs of a package cache.
class Cache {
 public:
  virtual ~Cache() = default;
  // The package of the dependency's entry. A missing or incomplete entry:
  // an error of kind fs::kNotExist. An unreadable one: the reader's error.
  virtual Result<ParsedPackage> Get(const Dependency& dep) const = 0;
  // Writes `pkg` as the dependency's entry, replacing what was there.
  virtual Status Store(const Dependency& dep, const ParsedPackage* pkg) = 0;
  // The version text of every entry of the dependency's package (unordered).
  virtual Result<std::vector<std::string>> Versions(const Dependency& dep) const = 0;
  // A new subscription to changes below the root.
  virtual EventChannelPtr Watch() = 0;
};

// Reads cache entries; the package reader's FromDir.
class XpkgMarshaler {
 public:
  virtual ~XpkgMarshaler() = default;
  virtual Result<ParsedPackage> FromDir(const fs::FsPtr& fsys, std::string_view path) const = 0;
};

class Local final : public Cache {
 public:
  using Option = std::function<void(Local&)>;
  // The file system holding the cache (default: the operating system's).
  static Option WithFS(fs::FsPtr fsys);
  static Option WithLogger(logging::Logger log);
  // The polling interval of the watcher (default 100 ms).
  static Option WithWatchInterval(std::chrono::milliseconds interval);
  // The entry reader (default: the package reader).
  static Option WithReader(std::shared_ptr<const XpkgMarshaler> reader);

  ~Local() override;
  Local(const Local&) = delete;
  Local& operator=(const Local&) = delete;

  Result<ParsedPackage> Get(const Dependency& dep) const override;
  // "invalid value supplied" without a package; "invalid path provided for
  // package lookup" when the dependency names no entry; write failures
  // wrapped in "failed to add entry to cache" (nothing of the new entry is
  // left behind, the old one stays).
  Status Store(const Dependency& dep, const ParsedPackage* pkg) override;
  // The package reference's parse error; "invalid version found" for an
  // entry folder that does not split in two at "@".
  Result<std::vector<std::string>> Versions(const Dependency& dep) const override;
  // The first call starts the polling watcher. After Close the channel
  // returned is already closed.
  EventChannelPtr Watch() override;
  // Removes every child of the root; the root stays. A missing root is fine.
  Status Clean();
  // Closes every subscriber's channel and drops later events. Idempotent.
  void Close();

  const std::string& Root() const { return root_; }

 private:
  friend Result<std::shared_ptr<Local>> NewLocal(std::string_view root, const std::vector<Option>& options);
  Local() = default;
  void Publish(const Event& event);
  void RunWatcher();
  // Writes the entry's files into the folder `dir`.
  Status Flush(const std::string& dir, const ParsedPackage& pkg) const;

  fs::FsPtr fs_;
  logging::Logger log_;
  std::shared_ptr<const XpkgMarshaler> pkgres_;
  std::string root_;
  std::chrono::milliseconds watch_interval_{100};

  // Orders the entry operations of this process.
  mutable std::shared_mutex mu_;
  // Guards closed_, subs_ and watching_; never held while a send waits.
  std::mutex subs_mu_;
  bool closed_ = false;
  std::vector<EventChannelPtr> subs_;
  bool watching_ = false;
  // Declared last: stopped (watcher closed, forwarder joined) before the
  // members it uses go away.
  std::unique_ptr<fs::PollingWatcher> watcher_;
  std::jthread forwarder_;
};

// A cache at `root` (cleaned). Touches nothing on disk. The default reader's
// creation error is returned.
Result<std::shared_ptr<Local>> NewLocal(std::string_view root, const std::vector<Local::Option>& options = {});

// The entry path of a dependency relative to the root; empty when its
// reference does not parse.
std::string CalculatePath(const Dependency& dep);

}  // namespace qo::xpkg::dep::cache
