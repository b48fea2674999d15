/*
 * Turns a chart folder or a gzip-compressed tar archive into a tree of Chart objects, and writes
 * such a tree back out as an archive. Both readers first reduce their source to a flat list of
 * files named relative to the chart root. LoadFilesImpl then sorts that list into metadata,
 * values, templates and other files, validates the metadata, and hands what lies under charts/ to
 * LoadSubcharts, which recurses for nested charts. Size limits and path checks are applied while
 * the list is built, before YAML is parsed. Archive walks the finished tree in the other
 * direction, rebuilding Chart.yaml and values.yaml from the parsed data.
 */
#include "lib/chart/chart.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "lib/fs/fs.h"
#include "lib/semver/semver.h"
#include "lib/tar/gzip.h"
#include "lib/tar/tar.h"
#include "lib/template/format.h"
#include "lib/yaml/reader.h"
#include "lib/yaml/writer.h"

namespace qo::chart {
namespace {

using json = nlohmann::json;

// A missing key and a value of the wrong type both give "", so a bad type is not reported here.
// For example, "name: 5" in Chart.yaml reads as "" and later fails in Metadata::Validate as a
// missing name.
std::string Str(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Elements that are not strings are dropped without an error: ["a", 1, "b"] gives "a" and "b".
std::vector<std::string> Strs(const json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// A text field that Chart.yaml authors sometimes write as a number.
std::string StrOrNumber(const json& j, const char* key) {
  // dump() gives the JSON spelling of the number, so 1.5 becomes "1.5". Other non-string types
  // fall through to Str and come back empty.
  if (auto it = j.find(key); it != j.end() && it->is_number()) return it->dump();
  return Str(j, key);
}

// The size test has to come first: with a shorter s the unsigned subtraction would wrap and substr
// would throw.
bool HasSuffix(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}
// substr clamps its length, so an s shorter than pre just compares unequal.
bool HasPrefix(std::string_view s, std::string_view pre) { return s.substr(0, pre.size()) == pre; }

Result<json> YamlDoc(std::string_view text, std::string_view what) {
  auto j = yaml::YAMLToJSON(text);
  if (!j) return Fail(Wrapf(j.error(), "cannot load {}", what));
  return std::move(*j);
}

}  // namespace

// --- Metadata

json Metadata::ToJson() const {
  // Keys for name, version and apiVersion are written even when empty, while empty optional fields
  // are left out to keep the output short.
  json j = json::object();
  auto put = [&](const char* k, const std::string& v, bool omit_empty) {
    if (!omit_empty || !v.empty()) j[k] = v;
  };
  put("name", name, false);
  put("home", home, true);
  if (!sources.empty()) j["sources"] = sources;
  put("version", version, false);
  put("description", description, true);
  if (!keywords.empty()) j["keywords"] = keywords;
  if (!maintainers.empty()) {
    json ms = json::array();
    for (const auto& m : maintainers) {
      json mj = json::object();
      mj["name"] = m.name;
      if (!m.email.empty()) mj["email"] = m.email;
      if (!m.url.empty()) mj["url"] = m.url;
      ms.push_back(mj);
    }
    j["maintainers"] = ms;
  }
  put("icon", icon, true);
  put("apiVersion", api_version, false);
  put("condition", condition, true);
  put("tags", tags, true);
  put("appVersion", app_version, true);
  if (deprecated) j["deprecated"] = true;
  if (!annotations.empty()) {
    json a = json::object();
    // Annotations are held as a list of pairs, so if a key occurs twice the later value wins here.
    for (const auto& [k, v] : annotations) a[k] = v;
    j["annotations"] = a;
  }
  put("kubeVersion", kube_version, true);
  if (!dependencies.empty()) {
    json ds = json::array();
    for (const auto& d : dependencies) {
      json dj = json::object();
      dj["name"] = d.name;
      dj["version"] = d.version;
      dj["repository"] = d.repository;
      if (!d.condition.empty()) dj["condition"] = d.condition;
      if (!d.tags.empty()) dj["tags"] = d.tags;
      dj["enabled"] = d.enabled;
      if (!d.import_values.empty()) dj["import-values"] = d.import_values;
      if (!d.alias.empty()) dj["alias"] = d.alias;
      ds.push_back(dj);
    }
    j["dependencies"] = ds;
  }
  put("type", type, true);
  return j;
}

Result<Metadata> Metadata::FromJson(const json& j) {
  Metadata m;
  // An empty Chart.yaml parses to null and gives empty metadata instead of an error. Validate is
  // what then rejects it, for its missing name.
  if (j.is_null()) return m;
  if (!j.is_object()) return Fail("cannot load Chart.yaml: not a mapping");
  m.name = Str(j, "name");
  m.home = Str(j, "home");
  m.sources = Strs(j, "sources");
  // An unquoted version may arrive from YAML as a number, and plain Str would turn it into "".
  m.version = StrOrNumber(j, "version");
  m.description = Str(j, "description");
  m.keywords = Strs(j, "keywords");
  if (auto it = j.find("maintainers"); it != j.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      m.maintainers.push_back({Str(e, "name"), Str(e, "email"), Str(e, "url")});
    }
  }
  m.icon = Str(j, "icon");
  m.api_version = Str(j, "apiVersion");
  m.condition = Str(j, "condition");
  m.tags = Str(j, "tags");
  m.app_version = StrOrNumber(j, "appVersion");
  if (auto it = j.find("deprecated"); it != j.end() && it->is_boolean()) m.deprecated = it->get<bool>();
  if (auto it = j.find("annotations"); it != j.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      // Non-string annotation values are kept as their JSON text, so an unquoted true becomes
      // "true" rather than being lost.
      m.annotations.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
    }
  }
  m.kube_version = Str(j, "kubeVersion");
  m.type = Str(j, "type");
  if (auto it = j.find("dependencies"); it != j.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      Dependency d;
      d.name = Str(e, "name");
      d.version = Str(e, "version");
      d.repository = Str(e, "repository");
      d.condition = Str(e, "condition");
      d.alias = Str(e, "alias");
      d.tags = Strs(e, "tags");
      // The list is kept as raw JSON because its elements need not be strings. Anything but an
      // array is ignored.
      if (auto iv = e.find("import-values"); iv != e.end() && iv->is_array()) d.import_values = *iv;
      m.dependencies.push_back(std::move(d));
    }
  }
  return m;
}

// Stops at the first failing rule, so the order of the tests decides which message the user sees.
// An empty type is accepted, and of a dependency only the name is checked.
Status Metadata::Validate() const {
  if (api_version.empty()) return Fail("validation: chart.metadata.apiVersion is required");
  if (name.empty()) return Fail("validation: chart.metadata.name is required");
  // The name is used as a path element by CRDObjects and AddChartFiles. A separator, "." or ".."
  // in it would change where the files of the chart end up.
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name == "." || name == "..") {
    return Fail(fmt::format("validation: chart.metadata.name {} is invalid", lib_template::Quote(name)));
  }
  if (version.empty()) return Fail("validation: chart.metadata.version is required");
  if (!semver::Version::Parse(version)) {
    return Fail(fmt::format("validation: chart.metadata.version {} is invalid", lib_template::Quote(version)));
  }
  if (!type.empty() && type != "application" && type != "library") {
    return Fail("validation: chart.metadata.type must be application or library");
  }
  for (const auto& d : dependencies) {
    if (d.name.empty()) return Fail("validation: dependencies must have a name");
  }
  return Ok();
}

// --- Chart

const std::string& Chart::Name() const {
  // The function returns a reference, so the fallback needs static storage to outlive the call.
  static const std::string kEmpty;
  return metadata ? metadata->name : kEmpty;
}

// Lists the chart's own CRD files first, then those of its dependencies, depth first. The prefix
// grows on the way down: for chart "a" with dependency "b" holding crds/x.yaml, the recursive call
// gets "a/charts/b" and the result is named "a/charts/b/crds/x.yaml". An empty prefix stands for
// the chart's own name.
std::vector<File> Chart::CRDObjects(std::string_view prefix) const {
  std::string base = prefix.empty() ? Name() : std::string(prefix);
  std::vector<File> out;
  for (const auto& f : files) {
    if (HasPrefix(f.name, "crds/") &&
        (HasSuffix(f.name, ".yaml") || HasSuffix(f.name, ".yml") || HasSuffix(f.name, ".json"))) {
      out.push_back({base + "/" + f.name, f.data});
    }
  }
  for (const auto& d : dependencies) {
    auto sub = d->CRDObjects(base + "/charts/" + d->Name());
    out.insert(out.end(), sub.begin(), sub.end());
  }
  return out;
}

std::shared_ptr<Chart> Chart::Clone() const {
  auto c = std::make_shared<Chart>(*this);
  // The copy above still points at the same dependency objects as the original. Replacing each
  // pointer with a clone lets the copy's subcharts be changed without touching this tree.
  for (auto& d : c->dependencies) d = d->Clone();
  return c;
}

// --- Values

Result<Values> ReadValues(std::string_view text) {
  auto j = yaml::YAMLToJSON(text);
  if (!j) return Fail(j.error());
  // An empty values file, or one with nothing but comments, counts as an empty mapping, so callers
  // get an object whenever this succeeds.
  if (j->is_null()) return Values::object();
  if (!j->is_object()) return Fail("error unmarshaling JSON: values are not a mapping");
  FloatNumbers(*j);
  return std::move(*j);
}

// --- Loading

namespace {

Result<std::shared_ptr<Chart>> LoadFilesImpl(const std::vector<File>& files, int depth);

// Subchart files grouped by the folder below charts/.
Status LoadSubcharts(Chart& c, const std::vector<File>& files, int depth) {
  std::map<std::string, std::vector<File>> dirs;
  for (const auto& f : files) {
    std::string_view rest = std::string_view(f.name).substr(7);  // after "charts/"
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
      if (HasSuffix(rest, ".tgz") || HasSuffix(rest, ".tar.gz")) {
        auto sub = LoadArchive(f.data);
        if (!sub) return Fail(Wrapf(sub.error(), "error unpacking subchart {} in {}", rest, c.Name()));
        c.dependencies.push_back(*sub);
      }
      // Other loose files under charts/ (a README, a lock) are not charts.
      continue;
    }
    // "charts/db/templates/a.yaml" goes into group "db" as "templates/a.yaml", so the group looks
    // like a chart root of its own. Deeper charts/ folders keep their prefix and are split in the
    // next round.
    std::string dir(rest.substr(0, slash));
    dirs[dir].push_back({std::string(rest.substr(slash + 1)), f.data});
  }
  for (auto& [dir, sub_files] : dirs) {
    // A folder here has to be a full chart: without its own Chart.yaml it makes the parent fail to
    // load too.
    auto sub = LoadFilesImpl(sub_files, depth + 1);
    if (!sub) return Fail(Wrapf(sub.error(), "error unpacking subchart {} in {}", dir, c.Name()));
    c.dependencies.push_back(*sub);
  }
  return Ok();
}

// Builds one chart from files named relative to its root, in two passes, so the result does not
// depend on where Chart.yaml stands in the list. Metadata is validated before the subcharts are
// loaded, and a failure in a subchart fails the whole chart.
Result<std::shared_ptr<Chart>> LoadFilesImpl(const std::vector<File>& files, int depth) {
  // The top chart has depth 0 and a subchart folder adds one, so depth 50 still loads and 51 is
  // refused. This bounds the recursion with LoadSubcharts.
  if (depth > 50) return Fail("chart nests subcharts too deeply");
  auto c = std::make_shared<Chart>();
  std::vector<File> sub_files;
  std::optional<json> requirements;
  // Chart.yaml first: the rest depends on its API version.
  for (const auto& f : files) {
    if (f.name != "Chart.yaml") continue;
    auto j = YamlDoc(f.data, "Chart.yaml");
    if (!j) return Fail(j.error());
    auto m = Metadata::FromJson(*j);
    if (!m) return Fail(m.error());
    // Must happen before the second pass: a chart that gives no API version is then treated as v1,
    // and its requirements.yaml is honoured.
    if (m->api_version.empty()) m->api_version = std::string(kAPIVersionV1);
    c->metadata = std::move(*m);
  }
  for (const auto& f : files) {
    const std::string& n = f.name;
    if (n == "Chart.yaml") continue;
    if (n == "Chart.lock") {
      auto j = YamlDoc(f.data, "Chart.lock");
      if (!j) return Fail(j.error());
      c->lock = std::move(*j);
    } else if (n == "values.yaml") {
      auto v = ReadValues(f.data);
      if (!v) return Fail(Wrap(v.error(), "cannot load values.yaml"));
      c->values = std::move(*v);
    } else if (n == "values.schema.json") {
      // The schema is kept as raw text and is not parsed here.
      c->schema = f.data;
    } else if (n == "requirements.yaml" && c->metadata && c->metadata->api_version == kAPIVersionV1) {
      auto j = YamlDoc(f.data, "requirements.yaml");
      if (!j) return Fail(j.error());
      requirements = std::move(*j);
      // The file is also kept among the plain ones, so Archive writes it out again. For other API
      // versions the condition above fails and requirements.yaml ends up in the last branch as an
      // ordinary file.
      c->files.push_back(f);
    } else if (HasPrefix(n, "templates/")) {
      c->templates.push_back(f);
    } else if (HasPrefix(n, "charts/")) {
      sub_files.push_back(f);
    } else {
      // Files under crds/ land here as well, which is where CRDObjects looks for them.
      c->files.push_back(f);
    }
  }
  if (!c->metadata) return Fail("Chart.yaml file is missing");
  if (requirements && requirements->is_object()) {
    // Wrapping the list in a small metadata object reuses the dependency parsing of FromJson. The
    // result replaces the dependencies from Chart.yaml and is not merged with them.
    json wrapper = {{"dependencies", (*requirements)["dependencies"]}};
    auto m = Metadata::FromJson(wrapper);
    if (m) c->metadata->dependencies = m->dependencies;
  }
  if (auto st = c->metadata->Validate(); !st) return Fail(st.error());
  QO_TRY(LoadSubcharts(*c, sub_files, depth));
  return c;
}

// .helmignore rules (a subset of .gitignore: no "**").
struct IgnoreRule {
  // The glob alone: the leading "!" or "/" and the trailing "/" have been removed and are recorded
  // in the fields below.
  std::string pattern;
  bool negate = false;
  // Set by a trailing slash; a plain rule with this flag skips anything that is not a folder.
  bool must_dir = false;
  // kBase compares the last path element, so "*.md" also applies to "docs/a.md". kPath and kRooted
  // both compare the whole path from the chart root.
  enum { kBase, kPath, kRooted } mode = kBase;
};

// Turns the text into rules in file order, which Ignored relies on. A line such as "!/docs/" is
// peeled step by step: "!" sets negate, the last slash sets must_dir, the first slash sets
// kRooted, and the pattern left is "docs".
Result<std::vector<IgnoreRule>> ParseIgnore(std::string_view text) {
  std::vector<IgnoreRule> rules;
  auto add = [&](std::string line) -> Status {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) return Ok();
    line = line.substr(start);
    if (line.empty() || line[0] == '#') return Ok();
    if (line.find("**") != std::string::npos) return Fail("double-star (**) syntax is not supported");
    IgnoreRule r;
    // A lone "!" is not a negation, as nothing would be left to negate; it stays a literal
    // pattern.
    if (line[0] == '!' && line.size() > 1) {
      r.negate = true;
      line = line.substr(1);
    }
    if (line.back() == '/') {
      r.must_dir = true;
      line.pop_back();
    }
    // A line that was just "/" or "!/" is empty by now and adds no rule. The test also protects
    // the line[0] below.
    if (line.empty()) return Ok();
    if (line[0] == '/') {
      r.mode = IgnoreRule::kRooted;
      line = line.substr(1);
    } else if (line.find('/') != std::string::npos) {
      r.mode = IgnoreRule::kPath;
    }
    // The match against a dummy name serves to reject a malformed pattern while it can still be
    // reported, because Ignored treats a match error as no match.
    if (auto ok = fs::Match(line, "x"); !ok) return Fail(fmt::format("{}: {}", line, ok.error().Message()));
    r.pattern = line;
    rules.push_back(std::move(r));
    return Ok();
  };
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) QO_TRY(add(line));
  // Added even without an ignore file, to leave out dot files directly under templates/. The rules
  // from the file cannot cancel it, since a negated rule either ignores a path or passes it on.
  QO_TRY(add("templates/.?*"));
  return rules;
}

// Rules are tried in order and the first one that decides ends the search. A negated rule ignores
// whatever it does not match and passes matches on to the next rule: "!*.yaml" drops "README.md"
// at once, while "values.yaml" goes on. It therefore cannot bring back a path that an earlier rule
// has dropped.
bool Ignored(const std::vector<IgnoreRule>& rules, const std::string& path, bool is_dir) {
  for (const auto& r : rules) {
    std::string subject = r.mode == IgnoreRule::kBase ? fs::Base(path) : path;
    bool match = fs::Match(r.pattern, subject).value_or(false);
    if (r.negate) {
      if (r.must_dir && !is_dir) return true;
      if (!match) return true;
      continue;
    }
    if (r.must_dir && !is_dir) continue;
    if (match) return true;
  }
  return false;
}

}  // namespace

Result<std::shared_ptr<Chart>> LoadFiles(const std::vector<File>& files) { return LoadFilesImpl(files, 0); }

Result<std::shared_ptr<Chart>> LoadDir(std::string_view path) {
  namespace stdfs = std::filesystem;
  std::error_code ec;
  stdfs::path root(path);
  if (!stdfs::is_directory(root, ec)) return Fail(fmt::format("{} is not a directory", path));
  std::vector<IgnoreRule> rules;
  {
    std::ifstream in(root / ".helmignore", std::ios::binary);
    std::string text;
    // A missing .helmignore leaves the text empty, and ParseIgnore then yields just its built-in
    // rule.
    if (in) text.assign(std::istreambuf_iterator<char>(in), {});
    auto parsed = ParseIgnore(text);
    if (!parsed) return Fail(Wrap(parsed.error(), "cannot read .helmignore"));
    rules = std::move(*parsed);
  }
  std::vector<File> files;
  int64_t total = 0;
  // Sorted, depth-first, skipping ignored folders entirely.
  std::function<Status(const stdfs::path&, const std::string&)> walk = [&](const stdfs::path& dir,
                                                                          const std::string& rel) -> Status {
    std::vector<stdfs::directory_entry> entries;
    for (auto it = stdfs::directory_iterator(dir, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
      entries.push_back(*it);
    }
    if (ec) return Fail(fmt::format("cannot read {}: {}", dir.string(), ec.message()));
    // Directory iteration has no defined order. Sorting makes the file list, and with it the order
    // of templates and subcharts, the same on different machines.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& e : entries) {
      // Names are joined with "/" on every platform, because the ignore rules and the prefix tests
      // in LoadFilesImpl expect it.
      std::string name = rel.empty() ? e.path().filename().string() : rel + "/" + e.path().filename().string();
      bool is_dir = e.is_directory(ec);
      // This comes before the file type test, so an ignored socket or dangling link does not fail
      // the load. Ignoring a folder also skips what is inside it.
      if (Ignored(rules, name, is_dir)) continue;
      if (is_dir) {
        QO_TRY(walk(e.path(), name));
        continue;
      }
      // The test follows symbolic links, so a link to a regular file is loaded with the content of
      // its target.
      if (!e.is_regular_file(ec)) {
        return Fail(fmt::format("cannot load irregular file {} as it has file mode type bits set", name));
      }
      // Both limits are tested before the content is read, so an oversized file does not get into
      // memory first.
      auto size = static_cast<int64_t>(e.file_size(ec));
      if (size > kMaxDecompressedFileSize) {
        return Fail(fmt::format("chart file {} is larger than the maximum file size {}", lib_template::Quote(name),
                                kMaxDecompressedFileSize));
      }
      total += size;
      if (total > kMaxDecompressedChartSize) return Fail("chart exceeds the maximum decompressed size");
      std::ifstream in(e.path(), std::ios::binary);
      if (!in) return Fail(fmt::format("cannot read {}", e.path().string()));
      files.push_back({name, std::string(std::istreambuf_iterator<char>(in), {})});
    }
    return Ok();
  };
  QO_TRY(walk(root, ""));
  return LoadFiles(files);
}

// Returns the regular files of the archive with their first path element removed, whatever that
// folder is called: "web/templates/a.yaml" becomes "templates/a.yaml". Links, special files and
// names that leave the chart folder fail the whole archive instead of being skipped.
Result<std::vector<File>> ArchiveFiles(std::string_view data) {
  tar::StringSource raw(data);
  tar::GzipReader gz(raw);
  tar::Reader tr(gz);
  std::vector<File> files;
  int64_t total = 0;
  while (true) {
    auto next = tr.Next();
    if (!next) return Fail(Wrap(next.error(), "cannot read chart archive"));
    if (!*next) break;
    const tar::Header& h = **next;
    if (h.typeflag == tar::kTypeDir || h.typeflag == tar::kTypeXGlobalHeader || h.typeflag == tar::kTypeXHeader) {
      continue;
    }
    if (h.typeflag == tar::kTypeSymlink || h.typeflag == tar::kTypeLink) {
      return Fail(fmt::format("chart archive holds a link: {}", h.name));
    }
    // Old tar formats mark a regular file with a zero byte, and '7' is a contiguous file, which is
    // read like a regular one.
    if (h.typeflag != tar::kTypeReg && h.typeflag != '\0' && h.typeflag != '7') {
      return Fail(fmt::format("chart archive holds an entry that is not a file: {}", h.name));
    }
    std::string n = h.name;
    // Backslashes must be converted before the name is split and checked, so that "web\..\x" is
    // handled just like "web/../x".
    std::replace(n.begin(), n.end(), '\\', '/');
    if (!n.empty() && n[0] == '/') return Fail("chart illegally contains absolute paths");
    auto slash = n.find('/');
    if (slash == std::string::npos) {
      // Chart.yaml at the top level means that the files were packed without the enclosing folder,
      // so there is nothing to strip.
      if (n == "Chart.yaml") return Fail("chart yaml not in base directory");
      continue;  // a stray file next to the chart folder
    }
    std::string top = n.substr(0, slash);
    if (top == ".." ) return Fail("chart illegally references parent directory");
    // The checks below have to run on the cleaned remainder. "web/../x" leaves "../x" and is
    // refused as a parent reference.
    n = fs::Clean(n.substr(slash + 1));
    if (n == "." || n.empty()) return Fail(fmt::format("chart illegally contains content outside the base directory: {}", lib_template::Quote(h.name)));
    if (n == ".." || HasPrefix(n, "../")) return Fail("chart illegally references parent directory");
    // A doubled slash gets past the first absolute path test: "web//x" leaves "/x" after the
    // split.
    if (!n.empty() && n[0] == '/') return Fail("chart illegally contains absolute paths");
    if (h.size > kMaxDecompressedFileSize) {
      return Fail(fmt::format("decompressed chart file {} is larger than the maximum file size {}", lib_template::Quote(n),
                              kMaxDecompressedFileSize));
    }
    // The total is taken from the headers and tested before the body is read. Directories and
    // stray top-level files were skipped above and do not count, but a replaced duplicate does.
    total += h.size;
    if (total > kMaxDecompressedChartSize) {
      return Fail(fmt::format("decompressed chart is larger than the maximum size {}", kMaxDecompressedChartSize));
    }
    auto body = tr.ReadAll();
    if (!body) return Fail(Wrap(body.error(), "cannot read chart archive"));
    if (static_cast<int64_t>(body->size()) > kMaxDecompressedFileSize) {
      return Fail(fmt::format("decompressed chart file {} is larger than the maximum file size {}", lib_template::Quote(n),
                              kMaxDecompressedFileSize));
    }
    // A later entry of the same name replaces an earlier one.
    auto same = std::find_if(files.begin(), files.end(), [&](const File& f) { return f.name == n; });
    // The new content takes the old entry's place, so names stay unique and the order of the list
    // does not change.
    if (same != files.end()) {
      same->data = std::move(*body);
    } else {
      files.push_back({n, std::move(*body)});
    }
  }
  // Also reached when the archive held nothing but directories and stray top-level files.
  if (files.empty()) return Fail("no files in chart archive");
  return files;
}

Result<std::shared_ptr<Chart>> LoadArchive(std::string_view data) {
  auto files = ArchiveFiles(data);
  if (!files) return Fail(files.error());
  return LoadFiles(*files);
}

Result<std::shared_ptr<Chart>> LoadArchiveFile(std::string_view path) {
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) return Fail(fmt::format("open {}: no such file or directory", path));
  in.seekg(0, std::ios::end);
  auto size = static_cast<int64_t>(in.tellg());
  // The compressed size is held to the limit for decompressed content, before a buffer of that
  // size is allocated. ArchiveFiles applies the limits again while unpacking.
  if (size > kMaxDecompressedChartSize) return Fail(fmt::format("chart archive {} is too large", path));
  in.seekg(0);
  std::string data(static_cast<size_t>(size), '\0');
  in.read(data.data(), size);
  return LoadArchive(data);
}

Result<std::shared_ptr<Chart>> Load(std::string_view path) {
  std::error_code ec;
  // status() follows symbolic links, so a link to a chart folder is loaded as a folder.
  auto st = std::filesystem::status(std::string(path), ec);
  if (ec || !std::filesystem::exists(st)) return Fail(fmt::format("stat {}: no such file or directory", path));
  if (std::filesystem::is_directory(st)) return LoadDir(path);
  return LoadArchiveFile(path);
}

namespace {

// Writes one chart below base and recurses with a longer base for its dependencies: "db" inside
// "web" starts at "web/charts/db/Chart.yaml". Subcharts that were loaded from packed files are
// thus written as plain folders, which LoadSubcharts can read.
Status AddChartFiles(tar::Writer& tw, const Chart& c, const std::string& base) {
  auto put = [&](const std::string& name, std::string_view data) -> Status {
    tar::Header h;
    h.name = base + "/" + name;
    // The tar header comes before the data and has to state its exact length.
    h.size = static_cast<int64_t>(data.size());
    h.mode = 0644;
    QO_TRY(tw.WriteHeader(h));
    QO_TRY(tw.Write(data));
    return Ok();
  };
  json meta = c.metadata ? c.metadata->ToJson() : json::object();
  // Chart.yaml is generated from the parsed metadata, so comments and fields that Metadata does
  // not hold are not carried over. An empty values object or schema gets no entry at all.
  QO_TRY(put("Chart.yaml", QO_TRY(yaml::JSONToYAML(meta))));
  if (!c.values.empty()) QO_TRY(put("values.yaml", QO_TRY(yaml::JSONToYAML(c.values))));
  if (!c.schema.empty()) QO_TRY(put("values.schema.json", c.schema));
  for (const auto& f : c.templates) QO_TRY(put(f.name, f.data));
  for (const auto& f : c.files) QO_TRY(put(f.name, f.data));
  for (const auto& d : c.dependencies) QO_TRY(AddChartFiles(tw, *d, base + "/charts/" + d->Name()));
  return Ok();
}

}  // namespace

Result<std::string> Archive(const Chart& c) {
  tar::StringSink out;
  tar::GzipWriter gz(out);
  tar::Writer tw(gz);
  QO_TRY(AddChartFiles(tw, c, c.Name()));
  // The order of closing matters: the tar writer has to pass its end marker through the compressor
  // before the gzip stream is finished. The sink's data is complete after both calls.
  QO_TRY(tw.Close());
  QO_TRY(gz.Close());
  return std::move(out.data());
}

}  // namespace qo::chart
