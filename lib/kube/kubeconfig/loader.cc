/*
 * Finds kubeconfig files, merges them into one Config and writes edits back to the files they
 * belong to. LoadFromFile stamps each cluster, user and context with its path; that origin later
 * serves to resolve relative paths and to choose the file an edit goes to, so it must survive
 * whatever a caller does in between. Edits run in a fixed order: lock the files, read them again,
 * compare with the wanted config, write the touched files, release. The minify, flatten and
 * override functions at the end work on a Config already in memory.
 */
#include "lib/kube/kubeconfig/loader.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include "lib/kube/kubeconfig/codec.h"

namespace qo::kubeconfig {

namespace {

// Merges `from` into `into` where `into` has nothing yet (earlier files
// win).
template <typename M>
void MergeMissing(M& into, const M& from) {
  // try_emplace leaves an existing key alone, so an entry is taken whole from the first file that
  // has it. Two files with cluster "shared" never give a mix of their fields.
  for (const auto& [k, v] : from) into.try_emplace(k, v);
}

// Works on the top level of keys only: a key present in both keeps the earlier value, even if both
// values are objects. A target that is not yet an object becomes one first, since members can't be
// added to null.
void MergeUnknown(json::Value& into, const json::Value& from) {
  if (!from.is_object()) return;
  if (!into.is_object()) into = json::Value::object();
  for (const auto& [k, v] : from.items()) {
    if (!into.contains(k)) into[k] = v;
  }
}

// Must be called in order of precedence, highest first. An empty current context and colors =
// false count as not set, so a later file can still supply them: false followed by true gives
// true.
void MergeInto(Config& into, const Config& from) {
  MergeMissing(into.clusters, from.clusters);
  MergeMissing(into.auth_infos, from.auth_infos);
  MergeMissing(into.contexts, from.contexts);
  MergeMissing(into.extensions, from.extensions);
  if (into.current_context.empty()) into.current_context = from.current_context;
  if (!into.preferences.colors) into.preferences.colors = from.preferences.colors;
  MergeMissing(into.preferences.extensions, from.preferences.extensions);
  MergeUnknown(into.preferences.unknown, from.preferences.unknown);
  MergeUnknown(into.unknown, from.unknown);
}

// The absolute form of `p` (lexically, against the working folder).
Result<std::string> MakeAbs(const std::string& p) {
  if (fs::IsAbs(p)) return fs::Clean(p);
  return fs::Abs(p);
}

// An empty path means the field is not set and has to stay empty; joined with the base it would
// become the folder itself.
void ResolvePath(std::string& p, const std::string& base) {
  if (!p.empty() && !fs::IsAbs(p)) p = fs::Join(base, p);
}

// An absolute path inside `base` becomes relative to it; others stay.
void RelativizePath(std::string& p, const std::string& base) {
  if (p.empty() || !fs::IsAbs(p) || !fs::IsAbs(base)) return;
  auto rel = fs::Rel(base, p);
  // With base /home/u/.kube, the path /home/u/.kube/ca.crt becomes ca.crt, while /home/u/ca.crt
  // would need ../ca.crt and so stays absolute. Testing for "../" rather than ".." keeps a file
  // whose name merely begins with two dots from being taken for a step upwards.
  if (!rel || *rel == ".." || rel->starts_with("../")) return;
  p = *rel;
}

// Calls `fn` with an entry's origin, a reference to the path that it may change, and whether the
// path is an exec command. The first error ends the walk, with earlier paths already changed.
// Contexts are not visited, as they hold no paths.
template <typename F>
Status ForEachEntryPath(Config& config, F&& fn) {
  for (auto& [name, c] : config.clusters) QO_TRY(fn(c.location_of_origin, c.certificate_authority, false));
  for (auto& [name, a] : config.auth_infos) {
    QO_TRY(fn(a.location_of_origin, a.client_certificate, false));
    QO_TRY(fn(a.location_of_origin, a.client_key, false));
    QO_TRY(fn(a.location_of_origin, a.token_file, false));
    if (a.exec) QO_TRY(fn(a.location_of_origin, a.exec->command, true));
  }
  return Ok();
}

void RelativizeCluster(Cluster& c, const std::string& base) { RelativizePath(c.certificate_authority, base); }

// A bare command such as "cred" is not absolute, so RelativizePath leaves it as it is.
void RelativizeAuthInfo(AuthInfo& a, const std::string& base) {
  RelativizePath(a.client_certificate, base);
  RelativizePath(a.client_key, base);
  RelativizePath(a.token_file, base);
  if (a.exec) RelativizePath(a.exec->command, base);
}

}  // namespace

std::string RecommendedHomeFile() {
  std::string home;
  // An empty HOME counts as unset and falls through to the user database. If that gives no folder
  // either, the result is "", which callers have to take as "no home file".
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = h;
  } else if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  }
  if (home.empty()) return "";
  return fs::Join({home, ".kube", "config"});
}

// Order is kept, since it decides precedence, and empty or repeated items are dropped: "a::b:a"
// gives a, b.
std::vector<std::string> SplitPathList(std::string_view value) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(':', start);
    if (end == std::string_view::npos) end = value.size();
    std::string item(value.substr(start, end - start));
    if (!item.empty() && seen.insert(item).second) out.push_back(std::move(item));
    // When no colon is left, `end` is the length of the text, so `start` ends up one past it and
    // the loop stops. This also holds for empty text, which gives one empty item that is skipped.
    start = end + 1;
  }
  return out;
}

LoadingRules LoadingRules::FromEnvironment() {
  LoadingRules rules;
  // The constant is a string_view, which need not end in a zero byte; the temporary string gives
  // getenv the terminated text it needs.
  const char* env = std::getenv(std::string(kRecommendedConfigPathEnvVar).c_str());
  if (env != nullptr) rules.precedence = SplitPathList(env);
  // Tests the resulting list, not the variable, so a value that is empty or just ":" also falls
  // back to the home file.
  if (rules.precedence.empty()) {
    std::string home = RecommendedHomeFile();
    if (!home.empty()) rules.precedence.push_back(home);
  }
  return rules;
}

// An explicit path replaces the list rather than being put in front of it.
std::vector<std::string> LoadingRules::Files() const {
  if (!explicit_path.empty()) return {explicit_path};
  return precedence;
}

Result<Config> LoadFromFile(fs::Fs& fs, const std::string& path) {
  std::string data = QO_TRY(fs::ReadUserFile(fs, path, kKubeconfigFileKind));
  Config config = QO_TRY(Load(data));
  // The path is stored as given, not made absolute. WriteChanges opens the same string again, and
  // ResolveLocalPaths makes its folder absolute when needed.
  for (auto& [name, c] : config.clusters) c.location_of_origin = path;
  for (auto& [name, a] : config.auth_infos) a.location_of_origin = path;
  for (auto& [name, c] : config.contexts) c.location_of_origin = path;
  return config;
}

// Files that don't exist are skipped, because a default list may name files never created. Other
// errors are collected so that one call reports all broken files, and any of them makes the whole
// load fail rather than return a partial merge.
Result<Config> LoadMerged(fs::Fs& fs, const LoadingRules& rules) {
  if (!rules.explicit_path.empty()) {
    // A file asked for explicitly must exist. The check is needed here because the loop below
    // passes over missing files in silence.
    auto info = fs.Stat(rules.explicit_path);
    if (!info && Is(info.error(), fs::kNotExist)) return Fail(info.error());
  }
  Config merged;
  std::vector<Error> errs;
  for (const std::string& file : rules.Files()) {
    if (file.empty()) continue;
    auto config = LoadFromFile(fs, file);
    if (!config) {
      if (Is(config.error(), fs::kNotExist)) continue;
      errs.push_back(Wrapf(config.error(), "error loading config file \"{}\"", file));
      continue;
    }
    MergeInto(merged, *config);
  }
  if (auto err = Aggregate(std::move(errs))) return Fail(*err);
  // Can wait until after the merge because every entry carries its own origin; entries from
  // different folders each resolve against their own.
  if (rules.resolve_paths) QO_TRY(ResolveLocalPaths(merged));
  return merged;
}

// Entries without an origin were not read from a file, so there is no folder to resolve against
// and their paths stay as they are.
Status ResolveLocalPaths(Config& config) {
  std::map<std::string, std::string> bases;  // origin -> its absolute folder
  return ForEachEntryPath(config, [&](const std::string& origin, std::string& p, bool command) -> Status {
    if (origin.empty() || p.empty() || fs::IsAbs(p)) return Ok();
    // A command without a slash is a program name to be looked up in PATH. With origin
    // /home/u/.kube/config, "cred" stays as it is, while "./bin/cred" is resolved below
    // /home/u/.kube.
    if (command && p.find('/') == std::string::npos) return Ok();
    // Many entries share one origin, so its absolute folder is worked out once per file.
    auto it = bases.find(origin);
    if (it == bases.end()) {
      auto abs = MakeAbs(fs::Dir(origin));
      if (!abs) {
        return Fail(Wrapf(abs.error(), "could not determine the absolute path of config file {}", origin));
      }
      it = bases.emplace(origin, *abs).first;
    }
    ResolvePath(p, it->second);
    return Ok();
  });
}

Status WriteToFile(fs::Fs& fs, const Config& config, const std::string& path) {
  // The text is made before the file system is touched, so a config that can't be encoded leaves
  // the old file as it was.
  std::string content = QO_TRY(Write(config));
  std::string dir = fs::Dir(fs::Clean(path));
  if (!QO_TRY(fs::DirExists(fs, dir))) QO_TRY(fs.MkdirAll(dir, 0755));
  // Readable by the owner alone, since the content may hold tokens, passwords and private keys.
  return fs::WriteUserFile(fs, path, content, 0600);
}

// ---------------------------------------------------------------------------

PathOptions PathOptions::FromEnvironment(std::string explicit_file) {
  // Unlike LoadingRules::FromEnvironment, this keeps the listed files and the home file apart,
  // because DefaultFilename treats them differently.
  PathOptions o;
  o.explicit_file = std::move(explicit_file);
  if (const char* env = std::getenv(std::string(kRecommendedConfigPathEnvVar).c_str())) {
    o.env_files = SplitPathList(env);
  }
  o.global_file = RecommendedHomeFile();
  return o;
}

// The explicit file wins over the listed files, and those win over the global one. Just one of the
// three sources is used; they are never combined.
std::vector<std::string> PathOptions::LoadingPrecedence() const {
  if (IsExplicitFile()) return {explicit_file};
  if (!env_files.empty()) return env_files;
  return {global_file};
}

// Picks the file for data that has no origin. With several files listed it is the first that
// exists, or the last when none does: for /a:/b with only /b present it is /b, and with neither it
// is /b again, to be created. A single listed file is returned without looking at the disk.
Result<std::string> PathOptions::DefaultFilename(fs::Fs& fs) const {
  if (IsExplicitFile()) return explicit_file;
  if (env_files.size() == 1) return env_files[0];
  if (!env_files.empty()) {
    for (const std::string& f : env_files) {
      if (QO_TRY(fs::Exists(fs, f))) return f;
    }
    return env_files.back();
  }
  return global_file;
}

Result<Config> PathOptions::StartingConfig(fs::Fs& fs) const {
  LoadingRules rules;
  // An explicit file is passed in the list and not as explicit_path, so a missing one reads as an
  // empty config instead of an error. That lets the first edit create it.
  rules.precedence = LoadingPrecedence();
  // Paths have to stay as stored: resolved ones would be written back in absolute form with every
  // edited entry.
  rules.resolve_paths = false;
  return LoadMerged(fs, rules);
}

namespace {

// As kubectl does: every file that may be read or written is locked, in
// sorted order (so that two writers cannot wait on each other).
Result<std::vector<fs::FileLockPtr>> LockSources(fs::Fs& fs, const PathOptions& options) {
  std::vector<std::string> sources = options.LoadingPrecedence();
  // Sorting gives all writers one locking order whatever order their lists have, and also brings
  // repeats together so that unique can drop them. Without that, the same file could be locked
  // twice.
  std::sort(sources.begin(), sources.end());
  sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
  std::vector<fs::FileLockPtr> locks;
  for (const std::string& f : sources) {
    if (f.empty()) continue;
    locks.push_back(QO_TRY(fs::LockFile(fs, f)));
  }
  return locks;
}

// Released explicitly, last taken first, so that a failed release reaches the caller as an error.
Status ReleaseAll(std::vector<fs::FileLockPtr>& locks) {
  for (auto it = locks.rbegin(); it != locks.rend(); ++it) QO_TRY((*it)->Release());
  return Ok();
}

// Writes the differences between `starting` (the config as stored, read
// under the locks) and `changed`.
Status WriteChanges(fs::Fs& fs, const PathOptions& options, const Config& starting, const Config& changed,
                    bool relativize_paths) {
  // Without a difference no file is read again, created or rewritten.
  if (starting == changed) return Ok();

  // Each touched file is read once, changed in memory and written once.
  std::map<std::string, Config> files;
  // Paths to be written, in the order first touched. `files` can hold more than these, since some
  // files are read just to look at them.
  std::vector<std::string> order;
  // A file's config as stored, read once.
  auto peek = [&](const std::string& path) -> Result<Config*> {
    auto it = files.find(path);
    if (it != files.end()) return &it->second;
    Config c;
    auto loaded = LoadFromFile(fs, path);
    // A file that does not exist starts as an empty config and is created by the final write. Any
    // other error stops the edit, because writing over an unreadable file would lose its content.
    if (loaded) {
      c = std::move(*loaded);
    } else if (!Is(loaded.error(), fs::kNotExist)) {
      return Fail(Wrapf(loaded.error(), "error loading config file \"{}\"", path));
    }
    // Pointers into a std::map stay valid when more entries are added, so callers may hold this
    // one while other files are loaded.
    return &files.emplace(path, std::move(c)).first->second;
  };
  // The same, to be changed and written.
  auto file = [&](const std::string& path) -> Result<Config*> {
    Config* c = QO_TRY(peek(path));
    if (std::find(order.begin(), order.end(), path) == order.end()) order.push_back(path);
    return c;
  };
  std::string default_file = QO_TRY(options.DefaultFilename(fs));
  // Entries read from a file go back to it; an entry with an empty origin is new and goes to the
  // default file.
  auto destination = [&](const std::string& origin) { return origin.empty() ? default_file : origin; };

  if (starting.current_context != changed.current_context) {
    // A new current context goes to the default file; clearing it clears
    // the first file that sets one.
    std::string target;
    if (options.IsExplicitFile()) {
      target = options.explicit_file;
    } else if (!changed.current_context.empty()) {
      target = default_file;
    } else {
      for (const std::string& f : options.LoadingPrecedence()) {
        // Walks the files in order of precedence to find the one whose value is in effect. With a
        // unset, b "to-b" and c "only-c", b is cleared and c's value takes effect in the next
        // merge.
        if (!QO_TRY(fs::Exists(fs, f))) continue;
        // peek rather than file: a file that is just inspected must not land on the list of files
        // to rewrite.
        Config* c = QO_TRY(peek(f));
        if (!c->current_context.empty()) {
          target = f;
          break;
        }
      }
      if (target.empty()) return Fail("no config found to write context");
    }
    Config* c = QO_TRY(file(target));
    c->current_context = changed.current_context;
  }
  // Preferences carry no origin, so the changed set is stored as a whole in the default file.
  if (starting.preferences != changed.preferences) {
    Config* c = QO_TRY(file(default_file));
    c->preferences = changed.preferences;
  }

  // Carries one of the three entry maps over to the files. `member` selects the same map in the
  // wanted, the stored and the per-file Config, and `relativize` knows which fields of that entry
  // type are paths.
  auto sync = [&](auto member, auto relativize) -> Status {
    const auto& now = changed.*member;
    const auto& before = starting.*member;
    for (const auto& [name, entry] : now) {
      auto it = before.find(name);
      // Unchanged entries are skipped, which is what keeps files the edit does not concern from
      // being rewritten.
      if (it != before.end() && it->second == entry) continue;
      std::string dest = destination(entry.location_of_origin);
      Config* c = QO_TRY(file(dest));
      auto copy = entry;
      copy.location_of_origin = dest;
      if (relativize_paths) {
        // Paths become relative to the folder of the file that will hold them, which is the folder
        // they are later resolved against. If that folder can't be determined, they are written as
        // they are.
        auto base = MakeAbs(fs::Dir(dest));
        if (base) relativize(copy, *base);
      }
      (c->*member).insert_or_assign(name, std::move(copy));
    }
    // A deleted entry is removed from the file it came from. An entry of the same name in a later
    // file was hidden until now and appears in the next merge.
    for (const auto& [name, entry] : before) {
      if (now.contains(name)) continue;
      Config* c = QO_TRY(file(destination(entry.location_of_origin)));
      (c->*member).erase(name);
    }
    return Ok();
  };
  QO_TRY(sync(&Config::clusters, RelativizeCluster));
  // Contexts contain names and no paths, so there is nothing to make relative.
  QO_TRY(sync(&Config::contexts, [](Context&, const std::string&) {}));
  QO_TRY(sync(&Config::auth_infos, RelativizeAuthInfo));

  // Extensions are compared name by name, so those already in the default file and not part of the
  // change keep their stored value. Unknown keys are replaced as one block.
  if (starting.extensions != changed.extensions || starting.unknown != changed.unknown) {
    Config* c = QO_TRY(file(default_file));
    for (const auto& [name, ext] : changed.extensions) {
      auto it = starting.extensions.find(name);
      if (it == starting.extensions.end() || it->second != ext) c->extensions.insert_or_assign(name, ext);
    }
    for (const auto& [name, ext] : starting.extensions) {
      if (!changed.extensions.contains(name)) c->extensions.erase(name);
    }
    if (starting.unknown != changed.unknown) c->unknown = changed.unknown;
  }

  // Writing starts once all edits have been made in memory, so an error in reading or choosing a
  // file leaves every file untouched.
  for (const std::string& path : order) QO_TRY(WriteToFile(fs, files.at(path), path));
  return Ok();
}

}  // namespace

// `changed` is compared with what the files hold now, under the locks, not with what the caller
// once read. An entry that is in the files but not in `changed` therefore counts as deleted.
Status ModifyConfig(fs::Fs& fs, const PathOptions& options, const Config& changed, bool relativize_paths) {
  auto locks = QO_TRY(LockSources(fs, options));
  // Must follow the locking, or another writer could change a file between this read and the
  // write.
  Config starting = QO_TRY(options.StartingConfig(fs));
  QO_TRY(WriteChanges(fs, options, starting, changed, relativize_paths));
  return ReleaseAll(locks);
}

// The edit is applied to a copy of the config read under the locks, so it builds on the latest
// stored state. If `change` returns an error, nothing is written.
Status ModifyConfigWith(fs::Fs& fs, const PathOptions& options, const std::function<Status(Config&)>& change,
                        bool relativize_paths) {
  auto locks = QO_TRY(LockSources(fs, options));
  Config starting = QO_TRY(options.StartingConfig(fs));
  Config changed = starting;
  QO_TRY(change(changed));
  QO_TRY(WriteChanges(fs, options, starting, changed, relativize_paths));
  return ReleaseAll(locks);
}

// ---------------------------------------------------------------------------

Status MinifyConfig(Config& config) {
  if (config.current_context.empty()) return Fail("current-context must exist in order to minify");
  auto it = config.contexts.find(config.current_context);
  if (it == config.contexts.end()) return Fail(Errorf("cannot locate context {}", config.current_context));
  // A copy, because replacing config.contexts below destroys the entry that `it` points to.
  Context ctx = it->second;
  std::map<std::string, Cluster> clusters;
  std::map<std::string, AuthInfo> users;
  // A context may name a cluster or user that does not exist, or none at all. That is not an error
  // here; the list just ends up empty.
  if (auto c = config.clusters.find(ctx.cluster); !ctx.cluster.empty() && c != config.clusters.end()) {
    clusters.insert(*c);
  }
  if (auto a = config.auth_infos.find(ctx.auth_info); !ctx.auth_info.empty() && a != config.auth_infos.end()) {
    users.insert(*a);
  }
  config.contexts = {{config.current_context, std::move(ctx)}};
  config.clusters = std::move(clusters);
  config.auth_infos = std::move(users);
  return Ok();
}

namespace {

// Moves the content of the file at `path` into `data`. An unset path is left alone, so data that
// is already embedded passes through unchanged.
Status FlattenContent(fs::Fs& fs, std::string& path, Bytes& data, const std::string& origin) {
  if (path.empty()) return Ok();
  if (!data.empty()) return Fail("cannot have values for both path and data");
  std::string file = path;
  if (!fs::IsAbs(file)) {
    // A relative path counts from the folder of the file its entry came from, or from the working
    // folder when the entry has no origin.
    std::string base = QO_TRY(MakeAbs(origin.empty() ? std::string(".") : fs::Dir(origin)));
    file = fs::Join(base, file);
  }
  std::string content = QO_TRY(fs::ReadFile(fs, file));
  data.assign(content.begin(), content.end());
  // Cleared so that the entry keeps one source for the content; a second call then does nothing
  // instead of failing on path and data both being set.
  path.clear();
  return Ok();
}

}  // namespace

// Embeds certificates and client keys. Token files and exec commands stay as paths. The first
// error stops the work, with earlier entries already flattened.
Status FlattenConfig(fs::Fs& fs, Config& config) {
  for (auto& [name, c] : config.clusters) {
    QO_TRY(FlattenContent(fs, c.certificate_authority, c.certificate_authority_data, c.location_of_origin));
  }
  for (auto& [name, a] : config.auth_infos) {
    QO_TRY(FlattenContent(fs, a.client_certificate, a.client_certificate_data, a.location_of_origin));
    QO_TRY(FlattenContent(fs, a.client_key, a.client_key_data, a.location_of_origin));
  }
  return Ok();
}

// Takes the config by value, so the caller's own copy is unchanged unless the result is assigned
// back to it.
Config ApplyOverrides(Config config, const Overrides& overrides) {
  if (!overrides.current_context.empty()) config.current_context = overrides.current_context;
  // Comes after the context override so that the namespace lands on the newly chosen context. If
  // that context does not exist, none is created for it.
  if (!overrides.namespace_.empty()) {
    auto it = config.contexts.find(config.current_context);
    if (it != config.contexts.end()) it->second.namespace_ = overrides.namespace_;
  }
  return config;
}

}  // namespace qo::kubeconfig
