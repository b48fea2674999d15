/*
 * Keeps dependency packages as folders on disk and tells subscribers when something below the root
 * changes. Store has Flush write a package into a temporary sibling folder, marker last, and then
 * renames that folder in; Get reads the folder back and accepts it only with the marker. Both find
 * it through CalculatePath, under a lock that Store and Clean hold alone and Get shares. Watching
 * has its own lock: the first Watch starts a poller and a thread that hands events to one-slot
 * channels.
 */
#include "internal/xpkg/dep/cache/cache.h"

#include <unistd.h>

#include <fmt/format.h>


#include "internal/filesystem/filesystem.h"
#include "internal/xpkg/dep/resolver.h"
#include "lib/fs/temp.h"
#include "lib/gofmt/sprintf.h"
#include "lib/json/json.h"
#include "lib/oci/name/name.h"
#include "lib/yaml/marshal.h"

namespace qo::xpkg::dep::cache {

namespace {

constexpr std::string_view kIndexFile = "package.ndjson";
constexpr std::string_view kMetaFile = "crossplane.yaml";

// The package reader as the cache's entry reader.
class MarshalerReader final : public XpkgMarshaler {
 public:
  explicit MarshalerReader(Marshaler m) : m_(std::move(m)) {}
  Result<ParsedPackage> FromDir(const fs::FsPtr& fsys, std::string_view path) const override {
    return m_.FromDir(fsys, path);
  }

 private:
  Marshaler m_;
};

// Whether `name` can stand as one file name inside an entry: names come
// from the package (object names, languages, the digest), and one holding a
// separator or dots only would place a file outside the entry.
bool SafeElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Objects of other kinds, kXRDV2 for one, are dropped on the way to disk, so a package read back
// lacks them.
bool IsStoredKind(const GroupVersionKind& gvk) {
  return gvk == kCRDV1 || gvk == kCRDV1Beta1 || gvk == kXRDV1 || gvk == kCompositionV1;
}

// The prefix of the temporary siblings of entry folders, each named by the
// process that makes it (fs::OwnedName). The names hold no "@", so neither
// the reader nor Versions ever takes one for an entry.
constexpr std::string_view kTempPrefix = ".tmp-";

// A name for a temporary sibling of an entry folder, told apart by `what`.
std::string TempSibling(std::string_view entry, std::string_view what) {
  std::string base = fs::Base(entry);
  for (char& c : base) {
    if (c == '@') c = '_';
  }
  return fs::Join(fs::Dir(entry), fs::OwnedName(kTempPrefix, fmt::format(".{}.{}", what, base)));
}

// The line feed goes out in the same write as the value, so each value ends its own line. Close's
// status is returned because a write error can surface that late.
Status AppendLine(fs::Fs& fsys, const std::string& path, const json::Value& v) {
  std::string line = QO_TRY(json::Marshal(v));
  line += '\n';
  auto f = QO_TRY(fsys.OpenFile(path, O_WRONLY | O_CREAT | O_APPEND, 0644));
  QO_TRY(f->Write(line));
  return f->Close();
}

}  // namespace

// ---------------------------------------------------------------------------
// EventChannel

bool EventChannel::Send(Event event) {
  std::unique_lock lock(mu_);
  // Senders and receivers share one condition variable, so each wait tests its own condition again
  // after a wake-up. closed_ is then checked before the slot is filled: even with room, nothing
  // goes in after Close.
  cv_.wait(lock, [&] { return closed_ || !slot_.has_value(); });
  if (closed_) return false;
  slot_ = std::move(event);
  cv_.notify_all();
  return true;
}

std::optional<Event> EventChannel::Receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || slot_.has_value(); });
  // The slot decides, not closed_, so an event sent before Close is still handed out and only the
  // call after that gets nothing.
  if (!slot_) return std::nullopt;
  std::optional<Event> e = std::move(slot_);
  // Moving out of an optional leaves it engaged; without the reset, senders would go on waiting
  // for room.
  slot_.reset();
  cv_.notify_all();
  return e;
}

std::optional<Event> EventChannel::Receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return closed_ || slot_.has_value(); });
  if (!slot_) return std::nullopt;
  std::optional<Event> e = std::move(slot_);
  slot_.reset();
  cv_.notify_all();
  return e;
}

void EventChannel::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool EventChannel::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// ---------------------------------------------------------------------------
// Paths

std::string CalculatePath(const Dependency& dep) {
  if (IsDigest(dep)) return fs::Clean(fmt::format("{}@{}", dep.package, dep.constraints));
  auto tag = name::Tag::New(fmt::format("{}:{}", dep.package, dep.constraints));
  if (!tag) return "";
  return fmt::format("{}/{}@{}", tag->Context().Registry().RegistryStr(), tag->Context().RepositoryStr(),
                     tag->TagStr());
}

// ---------------------------------------------------------------------------
// Local

Local::Option Local::WithFS(fs::FsPtr fsys) {
  return [fsys = std::move(fsys)](Local& l) { l.fs_ = fsys; };
}
Local::Option Local::WithLogger(logging::Logger log) {
  return [log = std::move(log)](Local& l) { l.log_ = log; };
}
Local::Option Local::WithWatchInterval(std::chrono::milliseconds interval) {
  return [interval](Local& l) { l.watch_interval_ = interval; };
}
Local::Option Local::WithReader(std::shared_ptr<const XpkgMarshaler> reader) {
  return [reader = std::move(reader)](Local& l) { l.pkgres_ = reader; };
}

Result<std::shared_ptr<Local>> NewLocal(std::string_view root, const std::vector<Local::Option>& options) {
  std::shared_ptr<Local> l(new Local());
  l->root_ = fs::Clean(root);
  l->fs_ = fs::NewOsFs();
  l->log_ = logging::Discard();
  Marshaler m = QO_TRY(NewMarshaler());
  l->pkgres_ = std::make_shared<MarshalerReader>(std::move(m));
  // Options run after the defaults and overwrite them. The default reader is made in any case, so
  // its creation error is returned even when WithReader is given.
  for (const auto& o : options) o(*l);
  return l;
}

Local::~Local() {
  // Close comes first, since the forwarder may be waiting in Send for a subscriber that no longer
  // receives, and the join would then never end. Closing the watcher makes Next report a closed
  // item, which ends the loop. If Watch never started them, there is neither watcher nor thread.
  Close();
  if (watcher_) watcher_->Close();
  if (forwarder_.joinable()) forwarder_.join();
}

Result<ParsedPackage> Local::Get(const Dependency& dep) const {
  // Shared, so lookups run side by side, but not while a Store of this cache swaps folders.
  std::shared_lock lock(mu_);
  std::string entry = fs::Join(root_, CalculatePath(dep));
  ParsedPackage pkg = QO_TRY(pkgres_->FromDir(fs_, entry));
  // The marker is the last file an entry gets: without it the entry was
  // not written by a completed store.
  bool complete = SafeElement(pkg.Digest()) && fs::Exists(*fs_, fs::Join(entry, pkg.Digest())).value_or(false);
  if (!complete) {
    return Fail(Error::Make(fmt::format("cache entry {} is incomplete", entry), {}, fs::kNotExist));
  }
  return pkg;
}

// The order matters: the first block creates the index, later steps append to it, and the marker
// follows everything else. A failure returns at once and leaves the partial folder for Store to
// remove.
Status Local::Flush(const std::string& dir, const ParsedPackage& pkg) const {
  const std::string index = fs::Join(dir, kIndexFile);
  {
    ImageMeta meta{.repo = pkg.Name(), .registry = pkg.Registry(), .version = pkg.Version(), .digest = pkg.Digest()};
    auto st = [&]() -> Status {
      std::string line = QO_TRY(json::Marshal(meta));
      line += '\n';
      return fs::WriteFile(*fs_, index, line, 0666);
    }();
    if (!st) return Fail(Wrap(st.error(), "failed to create image meta entry"));
  }
  {
    auto st = [&]() -> Status {
      std::string yaml = QO_TRY(yaml::Marshal(pkg.Meta().JSON()));
      QO_TRY(fs::WriteFile(*fs_, fs::Join(dir, kMetaFile), yaml, 0666));
      return AppendLine(*fs_, index, pkg.Meta().JSON());
    }();
    if (!st) return Fail(Wrap(st.error(), "failed to create meta file in entry"));
  }
  for (const Object& obj : pkg.Objects()) {
    std::string yaml = QO_TRY(yaml::Marshal(obj.JSON()));
    if (!IsStoredKind(obj.GVK())) continue;
    std::string name = obj.Name();
    // The .xrd part keeps a CRD and an XRD of the same name in separate files. The path is needed
    // early for the error text; nothing is written to it until the name has passed.
    std::string file = fs::Join(dir, obj.GVK() == kXRDV1 ? name + ".xrd.yaml" : name + ".yaml");
    if (!SafeElement(name)) {
      return Fail(Wrap(Error(gofmt::Sprintf("object name %q is not a file name", name)),
                       fmt::format("failed to create a cache entry for the CRD at path {}", file)));
    }
    if (auto st = fs::WriteFile(*fs_, file, yaml, 0600); !st) {
      return Fail(Wrap(st.error(), fmt::format("failed to create a cache entry for the CRD at path {}", file)));
    }
    if (auto st = AppendLine(*fs_, index, obj.JSON()); !st) {
      return Fail(Wrap(st.error(), gofmt::Sprintf("failed to add CRD %q to package", name)));
    }
  }
  for (const auto& [language, tree] : pkg.Schemas()) {
    auto st = [&]() -> Status {
      if (!SafeElement(language)) return Fail(gofmt::Sprintf("language %q is not a file name", language));
      std::string target = fs::Join(dir, "schema." + language);
      QO_TRY(fs_->MkdirAll(target, 0755));
      if (!tree) return Ok();
      // Rooted at the target, so a path in the tree such as models/v1/cluster.go lands below
      // schema.go.
      auto to = fs::NewBasePathFs(fs_, target);
      return filesystem::CopyFilesBetweenFs(*tree, *to);
    }();
    if (!st) return Fail(Wrap(st.error(), fmt::format("failed to write {} schema to disk", language)));
  }
  // Get looks for a file of exactly this name, so a digest that cannot be one fails the store
  // instead of leaving an entry that never reads back.
  if (!SafeElement(pkg.Digest())) return Fail(gofmt::Sprintf("digest %q is not a file name", pkg.Digest()));
  return fs::WriteFile(*fs_, fs::Join(dir, pkg.Digest()), "", 0666);
}

Status Local::Store(const Dependency& dep, const ParsedPackage* pkg) {
  std::unique_lock lock(mu_);
  if (pkg == nullptr) return Fail("invalid value supplied");
  std::string rel = CalculatePath(dep);
  if (rel.empty()) return Fail("invalid path provided for package lookup");
  std::string entry = fs::Join(root_, rel);
  QO_TRY(fs_->MkdirAll(fs::Dir(entry), 0777));
  // What writers killed midway left beside the entries goes first.
  fs::RemoveStale(*fs_, fs::Dir(entry), kTempPrefix);

  // Build the whole entry beside its place, then rename it in.
  std::string temp = TempSibling(entry, "tmp");
  QO_TRY(fs_->MkdirAll(temp, 0777));
  if (auto st = Flush(temp, *pkg); !st) {
    (void)fs_->RemoveAll(temp);
    return Fail(Wrap(st.error(), "failed to add entry to cache"));
  }
  // Enough when nothing stands at `entry`. A folder with files in it makes the rename fail, which
  // leads to the swap below.
  if (fs_->Rename(temp, entry)) return Ok();
  // An entry is there already: move it aside, put the new one in place, and
  // remove the old one. When another process placed its own copy between
  // the two renames, that copy is as complete as ours and stays.
  std::string old = TempSibling(entry, "old");
  auto aside = fs_->Rename(entry, old);
  auto placed = fs_->Rename(temp, entry);
  if (aside) (void)fs_->RemoveAll(old);
  if (!placed) {
    (void)fs_->RemoveAll(temp);
    if (!fs::DirExists(*fs_, entry).value_or(false)) {
      return Fail(Wrap(placed.error(), "failed to add entry to cache"));
    }
  }
  return Ok();
}

Result<std::vector<std::string>> Local::Versions(const Dependency& dep) const {
  auto repo = QO_TRY(name::Repository::New(dep.package));
  std::string path = fs::Join(root_, fmt::format("{}/{}", repo.Registry().RegistryStr(), repo.RepositoryStr()));
  std::string dir = fs::Dir(path);
  std::string prefix = fs::Base(path) + "@";
  std::vector<std::string> out;
  auto entries = fs_->ReadDir(dir);
  if (!entries) {
    if (Is(entries.error(), fs::kNotExist) || Is(entries.error(), fs::kNotDir)) return out;
    return Fail(entries.error());
  }
  for (const auto& e : *entries) {
    if (!e.name.starts_with(prefix)) continue;
    // The entry's own name splits at "@": the folders above it (a home
    // such as /home/jdoe@corp.example.com) may hold one too.
    size_t at = e.name.find('@');
    if (at == std::string::npos || e.name.find('@', at + 1) != std::string::npos) return Fail("invalid version found");
    out.push_back(e.name.substr(at + 1));
  }
  return out;
}

EventChannelPtr Local::Watch() {
  auto ch = std::make_shared<EventChannel>();
  // Held to the end, so two first calls cannot start two watchers, and an event found early waits
  // in Publish until this channel is in subs_.
  std::lock_guard lock(subs_mu_);
  if (closed_) {
    ch->Close();
    return ch;
  }
  if (!watching_) {
    watching_ = true;
    if (auto st = fs_->MkdirAll(root_, 0777); !st) {
      log_.Debug("failed to setup cache watch", {{"error", st.error().Message()}});
    }
    RunWatcher();
  }
  subs_.push_back(ch);
  return ch;
}

void Local::RunWatcher() {
  watcher_ = std::make_unique<fs::PollingWatcher>(fs_, watch_interval_, 1);
  log_.Debug(fmt::format("setting up watch at cache root: {}", root_));
  if (auto st = watcher_->AddRecursive(root_); !st) {
    log_.Debug("failed to setup cache watch", {{"error", st.error().Message()}});
  }
  if (log_.DebugEnabled()) {
    for (const auto& p : watcher_->WatchedFiles()) log_.Debug(fmt::format("{}: {}\n", p, fs::Base(p)));
  }
  watcher_->Start();
  forwarder_ = std::jthread([this] {
    while (true) {
      fs::WatchItem item = watcher_->Next();
      if (item.closed) return;
      if (item.error) {
        log_.Debug(item.error->Message());
      } else if (item.event) {
        Publish(*item.event);
      }
    }
  });
}

void Local::Publish(const Event& event) {
  // Sent from a copy, because Close needs subs_mu_: a Send waiting with that lock held would block
  // the very call that can wake it. A channel closed after the copy was made just refuses the
  // event.
  std::vector<EventChannelPtr> subs;
  {
    std::lock_guard lock(subs_mu_);
    if (closed_) return;
    subs = subs_;
  }
  // Each send waits for that subscriber; Close wakes it, so a subscriber
  // that stopped receiving cannot hold the cache.
  for (const auto& s : subs) s->Send(event);
}

void Local::Close() {
  std::lock_guard lock(subs_mu_);
  if (closed_) return;
  // Set under the same lock that guards additions to subs_, so a channel is either closed here or
  // handed out closed by Watch. The watcher itself runs on until the destructor.
  closed_ = true;
  for (const auto& s : subs_) s->Close();
}

Status Local::Clean() {
  std::unique_lock lock(mu_);
  auto entries = fs_->ReadDir(root_);
  if (!entries) {
    if (Is(entries.error(), fs::kNotExist)) return Ok();
    return Fail(entries.error());
  }
  for (const auto& e : *entries) QO_TRY(fs_->RemoveAll(fs::Join(root_, e.name)));
  return Ok();
}

}  // namespace qo::xpkg::dep::cache
