/*
 * Turns a schema source into model folders, one per language, and records the result in a JSON
 * lock file. Add compares the source's version and recorded files with the lock and calls Generate
 * when either no longer holds. Generate collects one tree per language, ready-made from a package
 * or from generators running in parallel, and Commit merges each over the existing folder and
 * moves it into place. UpdateVersion comes last, because a lock entry vouches for files that are
 * already there. Commit and UpdateVersion each take the on-disk lock in turn, while commit_mu_ and
 * lock_mu_ order the threads of one Manager.
 */
#include "internal/schemas/manager/manager.h"

#include <fmt/format.h>

#include "internal/filesystem/filesystem.h"
#include "lib/gofmt/quote.h"
#include "lib/ctx/task_group.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"

namespace qo::schemas::manager {
namespace {

constexpr std::string_view kLockFile = ".lock.json";
const fs::UserFileKind kLockFileKind{"schema lock file", int64_t{256} << 20};
// How long a run waits for another qo process to finish writing models.
constexpr std::chrono::milliseconds kCommitLockWait{std::chrono::minutes(5)};

// Compared byte for byte by WriteIfChanged, so an edit here changes each python folder at its next
// generation. The wheel's package "models" is the folder that FinalizePythonSchemas walks.
constexpr std::string_view kPyProject =
    "[build-system]\n"
    "requires = [\"hatchling\"]\n"
    "build-backend = \"hatchling.build\"\n"
    "\n"
    "[project]\n"
    "name = \"crossplane-models\"\n"
    "version = \"0.0.0\"\n"
    "requires-python = \">=3.11,<3.14\"\n"
    "\n"
    "[tool.hatch.build.targets.wheel]\n"
    "packages = [\"models\"]\n";

// Names of the folders a move into place uses beside the language folder.
// fs::TempFileName makes "." + language + suffix + ".tmp-..." of them.
constexpr std::string_view kNewSuffix = ".new";
constexpr std::string_view kOldSuffix = ".old";
// The marks are the two suffixes followed by the ".tmp-" of fs::TempFileName. RecoverInterrupted
// finds leftovers by them, so a suffix and its mark have to change together.
constexpr std::string_view kNewMark = ".new.tmp-";
constexpr std::string_view kOldMark = ".old.tmp-";

// Any failure to read the old file leads to a write. Skipping an equal write keeps the file out of
// the staging layer, which lets WriteStaged carry its old modification time over.
Status WriteIfChanged(fs::Fs& fsys, const std::string& path, std::string_view data) {
  if (auto old = fs::ReadFile(fsys, path); old && *old == data) return Ok();
  return fs::WriteFile(fsys, path, data, 0644);
}

// Builds the index from the folder's listing, not from the latest output, so on the merged view it
// also covers the schemas of earlier sources. A missing models folder counts as an empty one.
Status JSONBuildIndexSchema(fs::Fs& fsys) {
  std::vector<std::string> names;
  if (auto entries = fsys.ReadDir("models")) {
    for (const auto& e : *entries) {
      // The index must not refer to itself. test.schema.json is not excluded, so it is listed once
      // it exists.
      if (e.IsDir() || !e.name.ends_with(".schema.json") || e.name == "index.schema.json") continue;
      names.push_back(e.name);
    }
  } else if (!Is(entries.error(), fs::kNotExist)) {
    return Fail(entries.error());
  }
  json::OrderedValue doc = json::OrderedValue::object();
  // Without names the document stays {}, which accepts any value; JSON Schema does not allow an
  // empty anyOf.
  if (!names.empty()) {
    auto any = json::OrderedValue::array();
    for (const auto& n : names) any.push_back({{"$ref", n}});
    doc["anyOf"] = std::move(any);
  }
  QO_TRY(fsys.MkdirAll("models", 0755));
  return WriteIfChanged(fsys, "models/index.schema.json", QO_TRY(json::Marshal(doc)));
}

// Takes nothing from the folder's content: the three references are fixed names, so repeated runs
// give the same bytes.
Status JSONBuildTestSchema(fs::Fs& fsys) {
  auto any = json::OrderedValue::array();
  for (const char* kind : {"CompositionTest", "E2ETest", "OperationTest"}) {
    any.push_back({{"$ref", fmt::format("io-morvane-dev-meta-v1alpha1-{}.schema.json", kind)}});
  }
  // Keys are written in the order they are inserted here: items, type, description. Reordering the
  // assignments changes the file's bytes and so counts as a change in each json folder.
  json::OrderedValue items = json::OrderedValue::object();
  items["items"] = {{"anyOf", std::move(any)}};
  items["type"] = "array";
  items["description"] = "Items is an array of test definitions.";
  json::OrderedValue doc = json::OrderedValue::object();
  doc["properties"] = {{"items", std::move(items)}};
  QO_TRY(fsys.MkdirAll("models", 0755));
  return WriteIfChanged(fsys, "models/test.schema.json", QO_TRY(json::Marshal(doc)));
}

// Makes every folder from models downwards a Python package. For models/io/acme/bucket/v1.py that
// means an __init__.py in models, io, acme and bucket. A missing models folder is an error, which
// the walk reports.
Status FinalizePythonSchemas(fs::Fs& fsys) {
  QO_TRY(filesystem::Walk(fsys, "models", [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Status {
    if (err) return Fail(*err);
    if (!info->IsDir()) return Ok();
    std::string init = path + "/__init__.py";
    // An existing __init__.py is kept whatever it holds, so content shipped by a package or added
    // by hand survives.
    if (QO_TRY(fs::Exists(fsys, init))) return Ok();
    if (auto st = fs::WriteFile(fsys, init, "", 0644); !st) {
      return Fail(Wrapf(st.error(), "creating __init__.py in {}", path));
    }
    return Ok();
  }));
  return WriteIfChanged(fsys, "pyproject.toml", kPyProject);
}

// Every file (not folder) below the root of `fsys`, in walk order.
Result<std::vector<std::string>> ListFiles(fs::Fs& fsys) {
  std::vector<std::string> out;
  QO_TRY(filesystem::Walk(fsys, ".", [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Status {
    if (err) return Fail(*err);
    // Paths lose a leading "./" so that Commit can prefix the language: "./models/a.go" becomes
    // "models/a.go" and then "go/models/a.go".
    if (!info->IsDir()) out.push_back(path.starts_with("./") ? path.substr(2) : path);
    return Ok();
  }));
  return out;
}

// One language folder's next content: the folder as it is (read-only)
// under a layer that receives what this generation writes.
struct Staged {
  std::string language;
  bool exists = false;     // the language folder is there already
  fs::FsPtr base;          // the folder as it is
  fs::FsPtr layer;         // what this generation wrote
  // Reads fall through to the base where the layer has no file, and writes land in the layer, so
  // the live folder stays untouched during staging.
  fs::FsPtr view;          // base under layer
  std::vector<std::string> files;
  // Set by Commit for a new folder or when LayerDiffers says so. An unchanged folder is not moved,
  // but its files are still recorded.
  bool changed = false;
};

// True when a file of the layer differs from (or is missing in) the base.
Result<bool> LayerDiffers(fs::Fs& base, fs::Fs& layer) {
  // Walking the layer is enough, because a file absent from it is still the base's own. Being in
  // the layer does not prove a change: generators write their whole output there, equal or not, so
  // contents are compared.
  for (const auto& path : QO_TRY(ListFiles(layer))) {
    auto info = layer.Lstat(path);
    if (!info || !info->IsRegular()) continue;
    auto old = fs::ReadFile(base, path);
    if (!old) {
      // kNotDir means that a parent of the path is a plain file in the base, so the path is new
      // there too.
      if (Is(old.error(), fs::kNotExist) || Is(old.error(), fs::kNotDir)) return true;
      return Fail(old.error());
    }
    if (*old != QO_TRY(fs::ReadFile(layer, path))) return true;
  }
  return false;
}

// Writes the staged folder's whole content below `dir` of `out`: folders
// 0755, files 0644; files taken unchanged from the base keep their times.
Status WriteStaged(const Staged& s, fs::Fs& out, const std::string& dir) {
  return filesystem::Walk(*s.view, ".", [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Status {
    if (err) return Fail(*err);
    std::string rel = path.starts_with("./") ? path.substr(2) : path;
    // The walk's root maps to `dir` itself and the rest goes below it: "models/a.go" becomes dir +
    // "/models/a.go". Folders have to be visited before their files, since the files are written
    // straight into them.
    std::string target = rel == "." ? dir : dir + "/" + rel;
    if (info->IsDir()) return out.MkdirAll(target, 0755);
    auto data = QO_TRY(fs::ReadFile(*s.view, rel));
    QO_TRY(fs::WriteFile(out, target, data, 0644));
    // The mode given at creation can be narrowed by the process's umask; this sets 0644
    // regardless.
    QO_TRY(out.Chmod(target, 0644));
    // A file absent from the layer was taken from the base and gets its old time back. A file the
    // generator wrote again counts as new here even when its bytes are equal.
    auto in_layer = fs::Exists(*s.layer, rel);
    if (in_layer && !*in_layer) {
      if (auto bi = s.base->Stat(rel)) QO_TRY(out.Chtimes(target, bi->mod_time, bi->mod_time));
    }
    return Ok();
  });
}

// Folders of interrupted moves into place: new content that was never
// moved is removed; an old folder that was moved aside but whose
// replacement never arrived is moved back. Runs under the commit lock.
Status RecoverInterrupted(fs::Fs& fsys) {
  auto entries = fsys.ReadDir(".");
  if (!entries) return Ok();
  for (const auto& e : *entries) {
    // Language folders and the lock file are passed over: a leftover is a folder whose name starts
    // with a dot.
    if (!e.IsDir() || !e.name.starts_with(".")) continue;
    if (auto pos = e.name.find(kOldMark); pos != std::string::npos) {
      // For ".json.old.tmp-1-x" the mark starts at index 5, so the four characters after the dot
      // give "json".
      std::string language = e.name.substr(1, pos - 1);
      // If the language folder exists, the replacement did arrive and the old copy is just a
      // leftover to remove. If not, the old copy holds the earlier models and goes back.
      if (!language.empty() && !QO_TRY(fs::Exists(fsys, language))) {
        QO_TRY(fsys.Rename(e.name, language));
        continue;
      }
      QO_TRY(fsys.RemoveAll(e.name));
    } else if (e.name.find(kNewMark) != std::string::npos) {
      // UpdateVersion runs after a successful Commit, so the interrupted run recorded nothing
      // about this content.
      QO_TRY(fsys.RemoveAll(e.name));
    }
  }
  return Ok();
}

}  // namespace

Result<std::string> MarshalLock(const Lock& lock) {
  json::OrderedValue doc = json::OrderedValue::object();
  json::OrderedValue packages = json::OrderedValue::object();
  // std::map iterates in key order, so equal locks give equal text. UpdateLock depends on that to
  // detect that nothing changed.
  for (const auto& [id, v] : lock.packages) packages[id] = v;
  doc["packages"] = std::move(packages);
  if (!lock.files.empty()) {
    json::OrderedValue files = json::OrderedValue::object();
    for (const auto& [id, list] : lock.files) files[id] = list.empty() ? json::OrderedValue(nullptr) : json::OrderedValue(list);
    doc["files"] = std::move(files);
  }
  return json::Marshal(doc);
}

Result<Lock> UnmarshalLock(std::string_view data) {
  json::Decoder dec(data);
  auto value = QO_TRY(dec.Next());
  // An empty result without an error means the input ended before any value, as with a zero-byte
  // file.
  if (!value) return Fail("unexpected end of JSON input");
  auto shape = [](std::string_view what) { return Errorf("json: cannot unmarshal {} into the schema lock", what); };
  if (value->is_null()) return Lock{};
  if (!value->is_object()) return Fail(shape("a value that is not an object"));
  // Keys other than "packages" and "files" are not kept, so they vanish the next time the lock is
  // written.
  Lock lock;
  if (auto it = value->find("packages"); it != value->end() && !it->is_null()) {
    if (!it->is_object()) return Fail(shape("\"packages\" that is not an object"));
    for (const auto& [id, v] : it->items()) {
      if (!v.is_string()) return Fail(shape(fmt::format("the version of {} that is not a text", gofmt::Quote(id))));
      lock.packages[id] = v.get<std::string>();
    }
  }
  if (auto it = value->find("files"); it != value->end() && !it->is_null()) {
    if (!it->is_object()) return Fail(shape("\"files\" that is not an object"));
    for (const auto& [id, v] : it->items()) {
      // The entry is created before the null check, so a null list reads back as an ID with no
      // files and MarshalLock writes it as null again.
      auto& list = lock.files[id];
      if (v.is_null()) continue;
      if (!v.is_array()) return Fail(shape(fmt::format("the files of {} that are not a list", gofmt::Quote(id))));
      for (const auto& p : v) {
        if (!p.is_string()) return Fail(shape(fmt::format("a file of {} that is not a text", gofmt::Quote(id))));
        list.push_back(p.get<std::string>());
      }
    }
  }
  return lock;
}

Status PostProcessModelsForLanguage(std::string_view language, fs::Fs& fsys) {
  if (language == "json") {
    // The order shows in the result. In a fresh folder the index is built before test.schema.json
    // exists and leaves it out; later generations find the file and list it.
    if (auto st = JSONBuildIndexSchema(fsys); !st) return Fail(Wrap(st.error(), "failed to build index schema for JSON"));
    if (auto st = JSONBuildTestSchema(fsys); !st) return Fail(Wrap(st.error(), "failed to build test schema for JSON"));
  } else if (language == "python") {
    if (auto st = FinalizePythonSchemas(fsys); !st) return Fail(Wrap(st.error(), "failed to finalize python schemas"));
  }
  return Ok();
}

Manager::Manager(fs::FsPtr fsys, std::vector<GeneratorPtr> generators, std::shared_ptr<const SchemaRunner> runner)
    : fs_(std::move(fsys)), generators_(std::move(generators)), runner_(std::move(runner)) {}

Status Manager::Add(const ctx::Ctx& ctx, sources::Source& source) {
  std::string version = QO_TRY(source.Version(ctx));
  std::string current = QO_TRY(CurrentVersion(source.ID()));
  // Files are checked only when the versions match. An unrecorded source has the current version
  // "", and even if its own version is "" too, the missing file list makes it generate.
  if (version == current && QO_TRY(SourceFilesIntact(source.ID()))) return Ok();
  QO_TRY(Generate(ctx, source));
  return Ok();
}

// Runs without asking whether the source is current; that check belongs to Add.
Result<std::map<std::string, fs::FsPtr>> Manager::Generate(const ctx::Ctx& ctx, sources::Source& source) {
  std::string version = QO_TRY(source.Version(ctx));
  std::map<std::string, fs::FsPtr> outputs;
  if (auto* packaged = dynamic_cast<sources::PackagedSource*>(&source)) {
    auto schemas = packaged->Schemas();
    if (!schemas) return Fail(Wrap(schemas.error(), "failed to get packaged schemas"));
    for (const auto& [language, tree] : *schemas) {
      // Null trees are dropped. A package left with no tree at all goes through the generators
      // like any other source.
      if (tree) outputs[language] = tree;
    }
  }
  if (outputs.empty()) {
    fs::FsPtr resources = QO_TRY(source.Resources(ctx));
    std::mutex mu;
    ctx::TaskGroup group(ctx);
    const std::string type = source.Type();
    for (const auto& gen : generators_) {
      // `gen` is copied because the loop variable ends with its iteration. The other captures are
      // references to locals, which stay valid because Wait joins the tasks before they go out of
      // scope.
      group.Go([&, gen](const ctx::Ctx& c) -> Status {
        Result<fs::FsPtr> out = fs::FsPtr();
        if (type == sources::kSourceTypeCRD) {
          out = gen->GenerateFromCRD(c, resources, *runner_);
        } else if (type == sources::kSourceTypeOpenAPI) {
          out = gen->GenerateFromOpenAPI(c, resources, *runner_);
        } else {
          return Fail(Errorf("unsupported source type {}", gofmt::Quote(type)));
        }
        if (!out) return Fail(out.error());
        // A null tree means that the generator had nothing to write; its language is left out and
        // its folder stays untouched.
        if (*out) {
          std::lock_guard lock(mu);
          outputs[gen->Language()] = *out;
        }
        return Ok();
      });
    }
    QO_TRY(group.Wait());
  }
  // A run that was cancelled while the generators ran writes nothing.
  QO_TRY(ctx.Check());
  auto files = QO_TRY(Commit(ctx, outputs));
  // Reached with empty outputs too: Commit then returns an empty list, and the source is recorded
  // with its version and no files.
  QO_TRY(UpdateVersion(source.ID(), version, std::move(files)));
  return outputs;
}

Result<std::vector<std::string>> Manager::Commit(const ctx::Ctx&, const std::map<std::string, fs::FsPtr>& outputs) {
  std::vector<std::string> files;
  if (outputs.empty()) return files;
  // Locks are taken in the order commit_mu_, on-disk lock, and in UpdateVersion on-disk lock,
  // lock_mu_. Keep to that order, or two threads can wait for each other.
  std::lock_guard commit_lock(commit_mu_);
  if (auto st = fs_->MkdirAll(".", 0750); !st) return Fail(Wrap(st.error(), "failed to ensure schema directory exists"));
  auto file_lock = QO_TRY(fs::LockFile(*fs_, std::string(kLockFile), kCommitLockWait));
  // Must come before staging: a language folder that was moved aside would otherwise look missing
  // and be rebuilt without its earlier models.
  QO_TRY(RecoverInterrupted(*fs_));

  // Assemble every language's next content first, so that a failure leaves
  // every folder as it was.
  std::vector<Staged> staged;
  for (const auto& [language, output] : outputs) {
    Staged s;
    s.language = language;
    s.exists = QO_TRY(fs::DirExists(*fs_, language));
    s.base = s.exists ? fs::NewReadOnlyFs(fs::NewBasePathFs(fs_, language)) : fs::NewMemMapFs();
    s.layer = fs::NewMemMapFs();
    s.view = fs::NewCopyOnWriteFs(s.base, s.layer);
    // Output replaces a file at the same path and leaves the rest, so the later source wins.
    QO_TRY(filesystem::CopyFilesBetweenFs(*output, *s.view));
    QO_TRY(PostProcessModelsForLanguage(language, *s.view));
    // Lists the whole merged folder, not just this output. If source b runs after source a, the
    // entry for b also names a's files, and losing one of them makes b generate again.
    for (auto& p : QO_TRY(ListFiles(*s.view))) files.push_back(language + "/" + p);
    s.changed = !s.exists || QO_TRY(LayerDiffers(*s.base, *s.layer));
    staged.push_back(std::move(s));
  }

  for (const auto& s : staged) {
    if (!s.changed) continue;
    // The new folder lies beside the language folder, so a rename can put it in place without
    // copying.
    const std::string next = fs::TempFileName(s.language + std::string(kNewSuffix));
    Status st = WriteStaged(s, *fs_, next);
    if (st && s.exists) {
      const std::string old = fs::TempFileName(s.language + std::string(kOldSuffix));
      // A rename cannot replace a folder that has content, so the old one steps aside first.
      // Between the two renames the language folder is missing; RecoverInterrupted mends a run
      // that stops there.
      st = fs_->Rename(s.language, old);
      if (st) {
        st = fs_->Rename(next, s.language);
        // The new folder could not be moved in, so the previous models go back under their name.
        if (!st) (void)fs_->Rename(old, s.language);
      }
      if (st) (void)fs_->RemoveAll(old);
    } else if (st) {
      st = fs_->Rename(next, s.language);
    }
    if (!st) {
      (void)fs_->RemoveAll(next);
      // Languages moved earlier in this loop stay in place. The lock keeps its previous entry,
      // because Generate returns before UpdateVersion.
      return Fail(st.error());
    }
  }
  return files;
}

Result<Lock> Manager::ReadLock(std::string* raw) const {
  auto data = fs::ReadUserFile(*fs_, kLockFile, kLockFileKind);
  if (!data) {
    // `raw` stays as the caller passed it. UpdateVersion passes an empty string, which differs
    // from any marshalled lock, so the file gets created.
    if (Is(data.error(), fs::kNotExist)) return Lock{};
    return Fail(data.error());
  }
  auto parsed = UnmarshalLock(*data);
  if (!parsed) return Fail(Wrap(parsed.error(), "failed to read schema lock file"));
  // The text is moved out only after parsing, which reads the same bytes.
  if (raw) *raw = std::move(*data);
  return parsed;
}

Result<Lock> Manager::GetLock() const {
  std::shared_lock lock(lock_mu_);
  return ReadLock(nullptr);
}

Result<std::string> Manager::CurrentVersion(const std::string& id) const {
  Lock lock = QO_TRY(GetLock());
  auto it = lock.packages.find(id);
  return it == lock.packages.end() ? std::string() : it->second;
}

Result<bool> Manager::SourceFilesIntact(const std::string& id) const {
  Lock lock = QO_TRY(GetLock());
  auto it = lock.files.find(id);
  // A source recorded without files is not intact, so Add generates it each time.
  if (it == lock.files.end() || it->second.empty()) return false;
  for (const auto& path : it->second) {
    // Existence is all that is checked; a file whose content was edited still counts as intact.
    if (!QO_TRY(fs::Exists(*fs_, path))) return false;
  }
  return true;
}

Status Manager::UpdateVersion(const std::string& id, const std::string& version, std::vector<std::string> files) {
  // Other commands on the project record their models too: the file is read
  // and written under its lock file.
  auto file_lock = QO_TRY(fs::LockFile(*fs_, std::string(kLockFile), kCommitLockWait));
  std::unique_lock guard(lock_mu_);
  std::string previous;
  // ReadLock instead of GetLock: lock_mu_ is already held here, and a shared_mutex must not be
  // locked again by the thread that owns it.
  Lock lock = QO_TRY(ReadLock(&previous));
  lock.packages[id] = version;
  // The new list replaces the source's old one; the entries of other sources are carried over from
  // the lock just read.
  lock.files[id] = std::move(files);
  return UpdateLock(lock, previous);
}

Status Manager::UpdateLock(const Lock& lock, const std::string& previous) {
  if (auto st = fs_->MkdirAll(".", 0750); !st) return Fail(Wrap(st.error(), "failed to ensure schema directory exists"));
  auto data = MarshalLock(lock);
  if (!data) return Fail(Wrap(data.error(), "failed to serialize schema lock"));
  // Compares text, not meaning: a lock with the same entries but other spacing is written again.
  if (*data == previous) return Ok();
  if (auto st = fs::WriteUserFile(*fs_, kLockFile, *data, 0600); !st) {
    return Fail(Wrap(st.error(), "failed to write schema lock file"));
  }
  return Ok();
}

Status GenerateSchema(const ctx::Ctx& ctx, Manager& manager) {
  auto src = sources::NewMetaAPIsSource();
  return manager.Add(ctx, *src);
}

}  // namespace qo::schemas::manager
