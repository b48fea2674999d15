// qo dependency list and tree.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "cmd/qo/dependency/dependency.h"
#include "internal/xpkg/dep/dep.h"

namespace qo::cmd::dependency {

namespace {

namespace mgr = xpkg::dep::manager;
using Packages = std::map<std::string, xpkg::ParsedPackage>;

// Registers the package argument and the two path flags that both graph commands share. T must
// offer Package, ProjectFile and CacheDir as strings. Where T inherits them, &T::Package has the
// base's pointer type, so the casts turn it into a pointer to member of T, which is what Schema<T>
// works with.
template <typename T>
void GraphFlags(qo::cli::Schema<T>& s, std::string_view what) {
  using Str = std::string T::*;
  s.Arg(static_cast<Str>(&T::Package), "package")
      .Optional()
      .Help(fmt::format("{} (e.g. xpkg.morvane.io/morvane/configuration-app:v1.0.0). Defaults to current project.",
                        what));
  s.Flag(static_cast<Str>(&T::ProjectFile), "project-file")
      .Short('f')
      .Default("morvane.yaml")
      .Predictor(std::string(qo::cli::kPredictFiles))
      .Help("Path to project definition file.");
  s.Flag(static_cast<Str>(&T::CacheDir), "cache-dir")
      .Type("path")
      .EnvUnprefixed({"CACHE_DIR"})
      .Default("~/.qo/cache/")
      .Help("Directory used for caching package images.");
}

// Returns a pointer into the map, or null when no package has that name. The pointer holds as long
// as the entry stays in the map, and callers must check it, since a dependency may name a package
// that was not gathered.
const xpkg::ParsedPackage* Find(const Packages& pkgs, const std::string& name) {
  auto it = pkgs.find(name);
  return it == pkgs.end() ? nullptr : &it->second;
}

// Prefers the version of the package found and falls back to the constraint. With constraint
// ">=v1.0.0" and a package at v1.2.0 the result is "v1.2.0"; with p null, or its version empty, it
// is ">=v1.0.0".
std::string VersionOf(const xpkg::Dependency& d, const xpkg::ParsedPackage* p) {
  return p != nullptr && !p->Version().empty() ? p->Version() : d.constraints;
}

std::string Label(const xpkg::Dependency& d, const xpkg::ParsedPackage* p) {
  std::string label = d.package;
  if (std::string v = VersionOf(d, p); !v.empty()) label += ":" + v;
  if (p != nullptr && !p->PKind().empty()) label += " (" + p->PKind() + ")";
  return label;
}

// One line of the text tree. A deduped node has no children here because its package already
// stands elsewhere in the tree.
struct TreeNode {
  std::string label;
  std::vector<TreeNode> children;
  bool deduped = false;
};

// Depth first, so a package is expanded where it is met first in print order. The key is the
// package name alone: if "a" and "c" both depend on "b", "b" is full under "a" and reads "b (*)"
// under "c", even when the two ask for different versions. The caller keeps `shown` across calls
// to get this over several top nodes.
TreeNode BuildTreeNode(const xpkg::Dependency& d, const Packages& pkgs, std::set<std::string>& shown) {
  const xpkg::ParsedPackage* p = Find(pkgs, d.package);
  TreeNode n{.label = Label(d, p)};
  if (shown.contains(d.package)) {
    n.label += " (*)";
    n.deduped = true;
    return n;
  }
  // Must come before the recursion. In a cycle a -> b -> a the inner "a" then finds itself in the
  // set and ends the descent.
  shown.insert(d.package);
  if (p != nullptr) {
    for (const auto& child : p->Dependencies()) n.children.push_back(BuildTreeNode(child, pkgs, shown));
  }
  return n;
}

// Appends the node and its subtree to `out`. `prefix` is the indentation inherited from the
// ancestors, and `last` tells whether a sibling follows, which picks the corner or the tee.
void PrintTree(std::string& out, const TreeNode& n, const std::string& prefix, bool last) {
  out += prefix + (last ? "└── " : "├── ") + n.label + "\n";
  if (n.deduped) return;
  // Below a node with later siblings the vertical bar runs on to reach them; below a last node it
  // is blank. Both forms are four columns wide, so the levels line up.
  std::string next = prefix + (last ? "    " : "│   ");
  for (size_t i = 0; i < n.children.size(); ++i) PrintTree(out, n.children[i], next, i + 1 == n.children.size());
}

// The structured node; a package already on the path from the top is not
// expanded again, so a cycle ends.
json::OrderedValue BuildDepNode(const xpkg::Dependency& d, const Packages& pkgs, std::vector<std::string>& path) {
  const xpkg::ParsedPackage* p = Find(pkgs, d.package);
  json::OrderedValue n = json::OrderedValue::object();
  n["package"] = d.package;
  if (std::string v = VersionOf(d, p); !v.empty()) n["version"] = v;
  if (p != nullptr && !p->PKind().empty()) n["kind"] = p->PKind();
  // `path` holds just the ancestors of this node, unlike the set used for the text tree. In a -> b
  // -> d and a -> c -> d, "d" is expanded twice. In a -> b -> a the inner "a" still gets its
  // package, version and kind, but no dependencies.
  if (p != nullptr && std::find(path.begin(), path.end(), d.package) == path.end()) {
    path.push_back(d.package);
    json::OrderedValue children = json::OrderedValue::array();
    for (const auto& child : p->Dependencies()) children.push_back(BuildDepNode(child, pkgs, path));
    // Undoes the push so that a sibling branch may expand the same package again.
    path.pop_back();
    // A package without children has no "dependencies" key, rather than an empty array.
    if (!children.empty()) n["dependencies"] = std::move(children);
  }
  return n;
}

// Gives null for an empty list, not an empty array. Each top dependency starts with a fresh path,
// so its subtree does not depend on its neighbours.
json::OrderedValue DepNodes(const std::vector<xpkg::Dependency>& deps, const Packages& pkgs) {
  if (deps.empty()) return nullptr;
  json::OrderedValue out = json::OrderedValue::array();
  for (const auto& d : deps) {
    std::vector<std::string> path;
    out.push_back(BuildDepNode(d, pkgs, path));
  }
  return out;
}

// Indexes the gathered packages for Find. Of several packages with one name the last is kept,
// since each assignment replaces the one before.
Packages ByName(const std::vector<xpkg::ParsedPackage>& packages) {
  Packages out;
  for (const auto& p : packages) out[p.Name()] = p;
  return out;
}

}  // namespace

// The key must match the field named in the template that TreeCmd::Run passes to
// PrintObjectTemplate.
lib_template::Value ToTemplateValue(const TreeOutput& t) {
  return lib_template::Value::FromJson(json::Value{{"ASCIIText", t.ascii_text}});
}

// Builds the text and the structured form from the same inputs. The project name is the heading of
// the text and the top dependencies are its branches.
TreeOutput BuildProjectTree(const std::string& name, const std::vector<xpkg::Dependency>& top, const Packages& pkgs) {
  TreeOutput out{.Name = name};
  std::string text = name + "\n";
  // One set for the whole project, so a package expanded under the first top dependency is marked
  // with (*) under the later ones.
  std::set<std::string> shown;
  for (size_t i = 0; i < top.size(); ++i) PrintTree(text, BuildTreeNode(top[i], pkgs, shown), "", i + 1 == top.size());
  out.ascii_text = text;
  out.Dependencies = DepNodes(top, pkgs);
  return out;
}

// The root package fills the fields of the output itself and the first line of the text; the nodes
// start with its dependencies. If the root is not in `pkgs`, its version is the constraint, its
// kind stays unset, and the text is a single line.
TreeOutput BuildPackageTree(const xpkg::Dependency& root, const Packages& pkgs) {
  const xpkg::ParsedPackage* p = Find(pkgs, root.package);
  TreeOutput out{.Package = root.package, .Version = VersionOf(root, p)};
  if (p != nullptr) out.Kind = p->PKind();
  std::string text = Label(root, p) + "\n";
  std::vector<xpkg::Dependency> children;
  if (p != nullptr) children = p->Dependencies();
  std::set<std::string> shown;
  for (size_t i = 0; i < children.size(); ++i) {
    PrintTree(text, BuildTreeNode(children[i], pkgs, shown), "", i + 1 == children.size());
  }
  out.ascii_text = text;
  out.Dependencies = DepNodes(children, pkgs);
  return out;
}

// One row per package name, sorted by name. The first package with a name supplies the version and
// kind.
std::vector<DepListItem> DeduplicatePackages(const std::vector<xpkg::ParsedPackage>& packages) {
  std::vector<DepListItem> rows;
  std::set<std::string> seen;
  for (const auto& p : packages) {
    if (!seen.insert(p.Name()).second) continue;
    rows.push_back({.Package = p.Name(), .Version = p.Version(), .Kind = p.PKind()});
  }
  // Names are unique by now, so the order is fully determined although std::sort is not stable.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.Package < b.Package; });
  return rows;
}

// ---------------------------------------------------------------------------
// Shared by list and tree

Status GraphCmd::Prepare(qo::cli::Context& pctx, morvane::Context& c) {
  // The folder has to exist before the cache is opened on it. The cache sees a file system based
  // at CacheDir, so its root "/" is that folder and not the root of the disk.
  QO_TRY(fs::NewOsFs()->MkdirAll(CacheDir, 0755));
  auto cache = xpkg::dep::cache::NewLocal("/", {xpkg::dep::cache::Local::WithFS(fs::NewBasePathFs(fs::NewOsFs(), CacheDir)),
                                                xpkg::dep::cache::Local::WithLogger(c.Log)});
  if (!cache) return Fail(Wrap(cache.error(), "failed to create xpkg cache"));
  cache_ = *cache;
  std::vector<project::v2alpha1::ImageConfig> image_configs;
  // Image settings come from the project file. For a single package the list stays empty and the
  // resolver gets no settings.
  if (ProjectMode()) {
    auto files = QO_TRY(ReadProject(ProjectFile, pctx.Stderr()));
    project_ = std::move(files.project);
    if (project_->spec) image_configs = project_->spec->image_config;
  }
  auto fetcher = std::make_shared<xpkg::dep::LocalFetcher>(
      std::vector<xpkg::dep::LocalFetcher::Option>{xpkg::dep::LocalFetcher::WithKeychain(c.RegistryKeychain())});
  resolver_ = std::make_shared<mgr::RegistryResolver>(
      xpkg::dep::Resolver({xpkg::dep::Resolver::WithImageConfig(image_configs), xpkg::dep::Resolver::WithFetcher(fetcher)}));
  return Ok();
}

// Also false when no project is loaded or it has no spec. Both Run methods rely on this before
// they call Gather.
bool GraphCmd::HasDependencies() const { return project_ && project_->spec && !project_->spec->depends_on.empty(); }

// Resolves the top dependencies one by one and stops at the first failure, dropping what was
// gathered so far. `packages` is the plain concatenation of the results, so one that several
// dependencies need may occur repeatedly; the callers merge by name.
Result<GraphCmd::Gathered> GraphCmd::Gather(const ctx::Ctx& ctx, qoterm::Printer& printer) const {
  Gathered out;
  std::vector<xpkg::Dependency> deps;
  std::string title = "Resolving dependencies...";
  if (ProjectMode()) {
    // Precondition: in project mode the project and its spec are set, as HasDependencies checks.
    // Neither is tested again here.
    for (const auto& entry : project_->spec->depends_on) {
      if (auto d = xpkg::dep::ConvertToV1beta1(entry)) deps.push_back(*d);
    }
  } else {
    deps.push_back(xpkg::dep::New(Package));
    title = fmt::format("Resolving {}...", deps[0].package);
  }
  auto spinner = printer.NewSuccessSpinner(title);
  spinner->Start();
  // The progress callback holds a bare pointer to the spinner. That works because the spinner is
  // declared before the manager and so is destroyed after it.
  auto m = mgr::New({mgr::WithCache(cache_), mgr::WithResolver(resolver_),
                     mgr::WithProgressFunc([s = spinner.get()](const std::string& ref) {
                       s->UpdateText(fmt::format("Resolving {}...", ref));
                     })});
  if (!m) {
    spinner->Fail();
    return Fail(Wrap(m.error(), "failed to create dependency manager"));
  }
  for (const auto& d : deps) {
    auto got = (*m)->AddAll(ctx, d);
    if (!got) {
      spinner->Fail();
      return Fail(Wrap(got.error(), fmt::format("failed to resolve {}", d.package)));
    }
    for (auto& p : got->packages) out.packages.push_back(std::move(p));
    // Keeps the dependency that AddAll returned, not the one passed in, so the tree is looked up
    // and labelled by the former.
    out.top.push_back(got->dependency);
  }
  spinner->Success();
  return out;
}

// ---------------------------------------------------------------------------
// list

void ListCmd::Describe(qo::cli::Schema<ListCmd>& s) {
  GraphFlags(s, "Package reference to list dependencies for");
}

// The empty project is answered before Gather, which needs a spec and would otherwise start a
// spinner for no work.
Status ListCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const {
  if (ProjectMode() && !HasDependencies()) {
    printer.Println("No dependencies found.");
    return Ok();
  }
  auto gathered = QO_TRY(Gather(ctx, printer));
  auto rows = DeduplicatePackages(gathered.packages);
  return printer.PrintObject(rows, {"PACKAGE", "VERSION", "KIND"},
                             [](const DepListItem& r) { return std::vector<std::string>{r.Package, r.Version, r.Kind}; });
}

std::string ListCmd::Help() const {
  return "The `list` command resolves all transitive dependencies of the project, or of one package, and prints a "
         "flat, de-duplicated list of each package with its resolved version and kind. It is meant for tooling: "
         "use `--format json` or `--format yaml` for machine-readable output.\n\n"
         "#### Examples\n\n"
         "```shell\n"
         "# List the dependencies of the project in the current directory:\n"
         "qo dependency list\n\n"
         "# As JSON:\n"
         "qo dependency list --format json\n\n"
         "# The dependencies of one package:\n"
         "qo dependency list xpkg.morvane.io/morvane/configuration-app:v1.0.0\n\n"
         "# Count them:\n"
         "qo dependency list --format json | jq length\n"
         "```\n";
}

// ---------------------------------------------------------------------------
// tree

void TreeCmd::Describe(qo::cli::Schema<TreeCmd>& s) {
  GraphFlags(s, "Package reference to show tree for");
}

Status TreeCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const {
  if (ProjectMode() && !HasDependencies()) {
    std::string name = project_->metadata.name.empty() ? "(project)" : project_->metadata.name;
    // Built by hand, with null for the dependencies just as DepNodes gives for an empty list, so
    // both routes yield the same structure.
    TreeOutput out{.ascii_text = name + "\n(no dependencies)\n", .Name = name, .Dependencies = nullptr};
    return printer.PrintObjectTemplate(out, "{{.ASCIIText}}");
  }
  auto gathered = QO_TRY(Gather(ctx, printer));
  Packages pkgs = ByName(gathered.packages);
  // In package mode Gather pushes one dependency and fails if it can't be resolved, so at(0) has
  // an element here.
  TreeOutput out = ProjectMode() ? BuildProjectTree(project_->metadata.name, gathered.top, pkgs)
                                 : BuildPackageTree(gathered.top.at(0), pkgs);
  return printer.PrintObjectTemplate(out, "{{.ASCIIText}}");
}

std::string TreeCmd::Help() const {
  return "The `tree` command prints the full dependency tree of the project, or of one package, with the version "
         "and kind of each package. A package that appears more than once is shown in full where it first "
         "appears and marked with `(*)` after that.\n\n"
         "#### Examples\n\n"
         "```shell\n"
         "# The tree of the project in the current directory:\n"
         "qo dependency tree\n\n"
         "# The tree of one package:\n"
         "qo dependency tree xpkg.morvane.io/morvane/configuration-app:v1.0.0\n\n"
         "# The tree of a project file elsewhere:\n"
         "qo dependency tree --project-file ../platform/morvane.yaml\n"
         "```\n";
}

}  // namespace qo::cmd::dependency
