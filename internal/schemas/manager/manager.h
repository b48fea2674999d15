// The schema manager keeps the language models of one project current.
//
// It owns the project's hidden folder `.qo`: one folder per language
// (`go`, `json`, `kcl`, `python`, or any language a package ships models
// for) and the lock file `.lock.json`, which records for every schema source
// the version it had at its last generation and the files the language
// folders held right after it.
//
//   auto qo_fs = fs::NewBasePathFs(project_fs, ".qo");
//   manager::Manager m(qo_fs, schemas::Filter(generators, project_languages), runner);
//   QO_TRY(m.Add(ctx, *sources::NewXpkgSource(pkg)));      // only when not current
//   auto models = QO_TRY(m.Generate(ctx, *project_apis));   // always
//
// Writes are all-or-nothing per language folder: the new content of a
// language folder (what was there, the generator's output over it, and the
// index, test schema and Python project files made from the result) is
// assembled beside it and moved into place as a whole, so a run that is
// interrupted leaves the previous models, never a half tree. The lock file is
// replaced in one step and written last. A generation whose result equals
// what is on disk writes nothing at all (files keep their times).
//
// Language folders only grow: nothing is ever deleted from them.
//
// A Manager may be used from several threads at once (the dependency
// manager adds its dependencies in parallel): generators of different
// sources run concurrently, while the moves into place and the lock updates
// of one Manager run one at a time, and across processes under the lock
// `.qo/.lock.json.lock`.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/schemas/generator.h"
#include "internal/schemas/sources/sources.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"

namespace qo::schemas::manager {

// The content of `.lock.json`.
struct Lock {
  // Source ID -> version at its last generation.
  std::map<std::string, std::string> packages;
  // Source ID -> every file of the language folders it wrote into, as
  // "<language>/<path>"; an empty list means the generation produced nothing.
  std::map<std::string, std::vector<std::string>> files;
};

// Compact JSON as Go's encoder writes the lock: {"packages":{...},"files":{...}}
// with keys in byte order, "files" left out when empty, an empty file list
// written as null, no final newline.
Result<std::string> MarshalLock(const Lock& lock);
// Reads the first JSON value of `data` as a lock; a missing or null
// "packages" or "files" reads as empty. Empty input and values of the wrong
// shape are errors.
Result<Lock> UnmarshalLock(std::string_view data);

class Manager {
 public:
  // `fsys` is the project's file system narrowed to its `.qo` folder (which
  // need not exist yet). `generators` run in list order for every source
  // without ready-made models; `runner` is handed to each of them.
  Manager(fs::FsPtr fsys, std::vector<GeneratorPtr> generators, std::shared_ptr<const SchemaRunner> runner);

  // Generates the source's models unless its version equals the one
  // recorded and every file recorded for it still exists.
  Status Add(const ctx::Ctx& ctx, sources::Source& source);

  // Generates the source's models and records them. Returns each
  // language's output as the generator (or the package) produced it,
  // before the index and Python files are added. A packaged source with
  // ready-made models has them copied, for every language it ships, and
  // no generator runs. Errors: the source's own, "failed to get packaged
  // schemas", "unsupported source type %q", the first generator error
  // (nothing written then), copy and walk errors, "failed to build index
  // schema for JSON", "failed to build test schema for JSON", "failed to
  // finalize python schemas", "failed to ensure schema directory exists",
  // "failed to serialize schema lock", "failed to write schema lock file",
  // "failed to read schema lock file".
  Result<std::map<std::string, fs::FsPtr>> Generate(const ctx::Ctx& ctx, sources::Source& source);

  // The lock as it is on disk (empty when there is none).
  Result<Lock> GetLock() const;

 private:
  Result<std::string> CurrentVersion(const std::string& id) const;
  Result<bool> SourceFilesIntact(const std::string& id) const;
  Status UpdateVersion(const std::string& id, const std::string& version, std::vector<std::string> files);
  // `previous` is the file's content, which is not rewritten when equal.
  Status UpdateLock(const Lock& lock, const std::string& previous);
  // The lock on disk, and its text in `raw` when given; the caller holds
  // lock_mu_.
  Result<Lock> ReadLock(std::string* raw) const;
  // Moves every language's new content into place and returns the files
  // of the folders written into.
  Result<std::vector<std::string>> Commit(const ctx::Ctx& ctx, const std::map<std::string, fs::FsPtr>& outputs);

  fs::FsPtr fs_;
  std::vector<GeneratorPtr> generators_;
  std::shared_ptr<const SchemaRunner> runner_;
  mutable std::shared_mutex lock_mu_;  // guards .lock.json
  std::mutex commit_mu_;               // one move into place at a time
};

// Post-processing of a language folder after new models were copied into
// it: "json" gets models/index.schema.json and models/test.schema.json,
// "python" its __init__.py files and pyproject.toml; other languages
// nothing.
Status PostProcessModelsForLanguage(std::string_view language, fs::Fs& fsys);

// Adds the program's own API definitions (the project file and test kinds)
// to `manager`. Callers wrap the error with their own context.
Status GenerateSchema(const ctx::Ctx& ctx, Manager& manager);

}  // namespace qo::schemas::manager
