/*
 * Finds test folders by pattern, has a language runner produce a test.yaml for each, and decodes
 * its `items` into test objects. Build drives this: discovery yields folder names, the identifier
 * picks a runner from the files in each folder, and the runner works on an in-memory overlay from
 * which the result is read back. Folders are handled one after another, and the first failing one
 * ends the build with no partial result.
 */
#include "internal/tests/test.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "lib/json/json.h"
#include "lib/yaml/reader.h"

namespace qo::tests {

namespace {

// The backslash counts too, because it escapes the next character in a pattern; such a pattern has
// to be matched, not looked up as a plain name.
bool HasMeta(std::string_view p) { return p.find_first_of("*?[\\") != std::string_view::npos; }

// Appends the entries of one directory that match, sorted by name. A missing or unreadable
// directory adds nothing and is no error; only a malformed pattern is.
Status GlobIn(fs::Fs& fsys, const std::string& dir, std::string_view pattern, std::vector<std::string>& out) {
  auto info = fsys.Stat(dir);
  if (!info || !info->IsDir()) return Ok();
  auto entries = fsys.ReadDir(dir);
  if (!entries) return Ok();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    bool matched = QO_TRY(fs::Match(pattern, n));
    if (matched) out.push_back(dir == "." ? n : fs::Join(dir, n));
  }
  return Ok();
}

Result<std::vector<std::string>> GlobDepth(fs::Fs& fsys, std::string_view pattern, int depth) {
  // Matching against an empty name checks the syntax up front, so a malformed pattern is an error
  // even where there are no entries to compare.
  QO_TRY(fs::Match(pattern, ""));
  if (!HasMeta(pattern)) {
    if (!fsys.Lstat(pattern)) return std::vector<std::string>{};
    return std::vector<std::string>{std::string(pattern)};
  }
  size_t slash = pattern.rfind('/');
  std::string dir = slash == std::string_view::npos ? "" : std::string(pattern.substr(0, slash + 1));
  std::string_view file = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  if (dir.empty()) dir = ".";
  else if (dir != "/") dir.pop_back();
  std::vector<std::string> out;
  if (!HasMeta(dir)) {
    QO_TRY(GlobIn(fsys, dir, file, out));
    return out;
  }
  // Each level removes one path element, and the depth limit keeps a pattern with a huge number of
  // elements from exhausting the stack.
  if (dir == pattern || depth > 10000) return Fail(New("syntax error in pattern"));
  auto dirs = QO_TRY(GlobDepth(fsys, dir, depth + 1));
  for (const auto& d : dirs) QO_TRY(GlobIn(fsys, d, file, out));
  return out;
}

}  // namespace

Result<std::vector<std::string>> Glob(fs::Fs& fsys, std::string_view pattern) { return GlobDepth(fsys, pattern, 0); }

// Peels off base-path layers one by one, turning the name into the one used by the layer below,
// until it reaches the file system of the OS. With "tests" over "/p", "/a" becomes "tests/a" and
// then "/p/tests/a". For other file systems, or when a step fails, the name reached so far is
// returned.
std::string DiskPath(const fs::FsPtr& fsys, std::string_view name) {
  if (auto* base = dynamic_cast<fs::BasePathFs*>(fsys.get())) {
    auto real = base->RealPath(name);
    if (!real) return std::string(name);
    return DiskPath(base->Source(), *real);
  }
  if (fsys && fsys->Name() == "OsFs") {
    if (auto abs = fs::Abs(name)) return *abs;
  }
  return std::string(name);
}

Result<std::vector<std::string>> DiscoverTestDirectories(fs::Fs& tests_fs, const std::vector<std::string>& patterns,
                                                         std::string_view tests_path,
                                                         const project::builder::IgnoreMatcherPtr& ignore) {
  std::vector<std::string> out;
  for (std::string p : patterns) {
    // Patterns may be given from the project root, while `tests_fs` starts at the tests folder.
    // With the tests path "tests", "tests/a*" becomes "/a*", and "tests" alone becomes empty and
    // then "*", meaning every folder.
    if (!tests_path.empty() && p.starts_with(tests_path)) p = p.substr(tests_path.size());
    if (p.empty()) p = "*";
    auto matches = QO_TRY(Glob(tests_fs, p));
    for (const auto& m : matches) {
      auto info = tests_fs.Stat(m);
      if (!info) return Fail(info.error());
      if (!info->IsDir()) continue;
      // Ignore patterns are written from the project root, so the tests path is put back before
      // asking. Matches are not merged: a folder found by two patterns is listed, and later run,
      // twice.
      if (project::builder::Ignored(ignore, fs::Join(tests_path, m), true)) continue;
      out.push_back(m);
    }
  }
  return out;
}

namespace {

class RealBuilder : public Builder {
 public:
  explicit RealBuilder(BuildOptions o) : o_(std::move(o)) {}

  Result<std::vector<testapis::TestObject>> Build(const ctx::Ctx& ctx, const fs::FsPtr& tests_fs,
                                                  const std::vector<std::string>& patterns,
                                                  const project::v2alpha1::Project& project,
                                                  const std::vector<BuildOption>& options) const override {
    // Options of one call are applied to a copy, so they override the builder's own without
    // affecting later calls.
    BuildOptions o = o_;
    for (const auto& opt : options) opt(o);
    std::string tests_path;
    std::vector<std::string> ignore_patterns;
    if (project.spec) {
      if (project.spec->paths) tests_path = project.spec->paths->tests;
      ignore_patterns = project.spec->ignore;
    }
    auto ignore = project::builder::NewIgnoreMatcher(ignore_patterns);
    auto dirs = DiscoverTestDirectories(*tests_fs, patterns, tests_path, ignore);
    if (!dirs) return Fail(Wrap(dirs.error(), "failed to discover test directories"));

    std::vector<testapis::TestObject> out;
    for (const std::string& match : *dirs) {
      fs::FsPtr folder = fs::NewBasePathFs(tests_fs, match);
      auto runner = o.identifier->Identify(*folder);
      // A folder of no known type is passed over, not reported, so a broad pattern may also match
      // folders that hold no tests.
      if (!runner) continue;
      std::string abs = DiskPath(tests_fs, match);
      // With a project file system the path is counted from the project root, "/a" giving
      // "tests/a"; otherwise it is the match itself. A leading slash is dropped so that the result
      // is relative.
      std::string rel = o.proj_fs ? fs::Clean(fs::Join(tests_path, match)) : match;
      if (!rel.empty() && rel[0] == '/') rel = rel.substr(1);
      // The runner sees the folder's files and may write, but its test.yaml lands in the memory
      // layer. Reading it back must therefore go through `view`, not `folder`.
      fs::FsPtr view = fs::NewCopyOnWriteFs(fs::NewReadOnlyFs(folder), fs::NewMemMapFs());
      Status ran = (*runner)->Run(ctx, view, o.proj_fs ? o.proj_fs : tests_fs, rel, abs, o.schema_runner.get());
      if (!ran) return Fail(Wrapf(ran.error(), "failed to run test in {}", Quote(match)));
      auto text = fs::ReadFile(*view, "test.yaml");
      if (!text) return Fail(Wrapf(text.error(), "failed to read test.yaml in {}", Quote(match)));
      auto doc = yaml::YAMLToJSON(*text);
      if (!doc) return Fail(Wrapf(doc.error(), "failed to unmarshal test.yaml in {}", Quote(match)));
      if (!doc->is_null() && !doc->is_object())
        return Fail(Errorf("failed to unmarshal test.yaml in {}: the document is not a mapping", Quote(match)));
      auto items = doc->is_object() ? doc->find("items") : doc->end();
      // An empty test.yaml decodes to null, passes the mapping check above and is reported here as
      // lacking `items`.
      if (!doc->is_object() || items == doc->end() || !items->is_array())
        return Fail(Errorf("expected `items` array in test.yaml in {}", Quote(match)));
      for (const auto& item : *items) {
        // An item that DecodeTest does not accept is left out without an error.
        if (auto t = testapis::DecodeTest(item)) out.push_back(std::move(*t));
      }
    }
    return out;
  }

 private:
  // Dumping as a JSON string adds the quotes and escapes special characters in the name.
  static std::string Quote(std::string_view s) { return json::Value(std::string(s)).dump(); }
  BuildOptions o_;
};

}  // namespace

BuildOption BuildWithSchemaRunner(std::shared_ptr<const schemas::SchemaRunner> runner) {
  return [runner = std::move(runner)](BuildOptions& o) { o.schema_runner = runner; };
}
BuildOption BuildWithProjectFS(fs::FsPtr proj_fs) {
  return [proj_fs = std::move(proj_fs)](BuildOptions& o) { o.proj_fs = proj_fs; };
}
BuildOption BuildWithIdentifier(std::shared_ptr<const Identifier> identifier) {
  return [identifier = std::move(identifier)](BuildOptions& o) { o.identifier = identifier; };
}

std::unique_ptr<Builder> NewBuilder(const std::vector<BuildOption>& options) {
  BuildOptions o;
  // Set before the options run, so that BuildWithIdentifier can replace it; among options of one
  // kind the last wins.
  o.identifier = std::make_shared<DefaultIdentifier>();
  for (const auto& opt : options) opt(o);
  return std::make_unique<RealBuilder>(std::move(o));
}

// True when the walk meets regular files and all of them end in .gotmpl or .tmpl; a folder without
// files gives false. The first other entry resets `found` and ends the walk through an error,
// whose status is dropped since `found` holds the answer. With "a.tmpl" and "b.yaml" the result is
// false.
bool ContainsGoTemplating(fs::Fs& folder) {
  bool found = false;
  Status s = fs::Walk(folder, ".", [&](const std::string&, const fs::FileInfo* info, const Error* err) -> Status {
    if (err || !info) return Fail(New("walk failed"));
    if (info->IsDir()) return Ok();
    if (!info->IsRegular()) {
      found = false;
      return Fail(New("stop"));
    }
    if (!info->name.ends_with(".gotmpl") && !info->name.ends_with(".tmpl")) {
      found = false;
      return Fail(New("stop"));
    }
    found = true;
    return Ok();
  });
  (void)s;
  return found;
}

// The first match wins, so the order is part of the rule: a folder with both pyproject.toml and
// main.py is a Python project, and a test.yaml beside kcl.mod does not make the folder a YAML
// test. A directory with one of these names does not count.
Result<const Runner*> DefaultIdentifier::Identify(fs::Fs& folder) const {
  auto has = [&](std::string_view name) {
    auto info = folder.Stat(name);
    return info.has_value() && !info->IsDir();
  };
  if (has("kcl.mod")) return &KCLRunner();
  if (has("pyproject.toml")) return &PythonProjectRunner();
  if (has("main.py")) return &PythonRunner();
  if (has("go.mod")) return &GoRunner();
  if (ContainsGoTemplating(folder)) return &GoTemplatingRunner();
  if (has("test.yaml")) return &YAMLRunner();
  return Fail(New("no supported test type found"));
}

}  // namespace qo::tests
