/*
 * Moves generated modules from per-document packages into one tree and repairs the imports that
 * the move breaks. Each pass walks the source folder, works out a target path from the folder
 * names, writes the module there with an __init__.py beside it, and then rewrites the written copy
 * line by line. Depth is counted from the path as passed in, so paths must be relative to the work
 * tree with the target as a single top folder. A module must be at its final place before its
 * imports are adjusted.
 */
#include "internal/schemas/python/postprocess.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "internal/filesystem/filesystem.h"
#include "internal/schemas/generator.h"
#include "internal/schemas/worktree.h"

namespace qo::schemas::python {

namespace {

constexpr std::string_view kMetaFolder = "io/k8s/apimachinery/pkg/apis/meta";

// Splits a line into "from ", its leading dots, the module name and the rest, so that dots and
// name can be changed separately. "from ..core import v1" gives "..", "core" and " import v1".
// Lines that do not begin with "from" do not match.
const RE2& ImportLine() {
  static const RE2 re(R"(^(from\s+)(\.*)([^\s]+)(.*))");
  return re;
}


// Lines as a line scanner reads them: split at "\n", a "\r" before it
// dropped, no empty last line after a final "\n". Lines of any length are
// kept whole.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Passes each line through `rewrite` and writes the file back in place. Line ends become "\n" and
// a final one is dropped, so "a\r\nb\r\n" is stored as "a\nb".
Status RewriteLines(fs::Fs& fs, std::string_view path, const std::function<std::string(std::string)>& rewrite) {
  auto text = fs::ReadFile(fs, path);
  if (!text) return Fail(Wrapf(text.error(), "error reading file {}", path));
  std::string out;
  bool first = true;
  for (auto& line : Lines(*text)) {
    if (!first) out.push_back('\n');
    first = false;
    out += rewrite(std::move(line));
  }
  if (auto st = fs::WriteFile(fs, path, out, 0644); !st) {
    return Fail(Wrapf(st.error(), "error writing modified file {}", path));
  }
  return Ok();
}

// Writes an empty __init__.py into `dir` once per pass.
class InitFiles {
 public:
  // The folder must exist already. It is remembered only after the write succeeds.
  Status Ensure(fs::Fs& fs, const std::string& dir) {
    if (done_.contains(dir)) return Ok();
    if (auto st = fs::WriteFile(fs, fs::Join(dir, "__init__.py"), "", 0644); !st) {
      return Fail(Wrapf(st.error(), "creating __init__.py in {}", dir));
    }
    done_.insert(dir);
    return Ok();
  }

 private:
  std::set<std::string> done_;
};

// Leaves out the generator's own __init__.py files, since the passes write empty ones where they
// are needed.
bool IsModule(const std::string& path, const fs::FileInfo& info) {
  return !info.IsDir() && fs::Base(path) != "__init__.py" && path.ends_with(".py");
}

// Stops at the first error, whether from the walk or from `visit`. `info` is read only when no
// error was reported.
Status WalkSource(fs::Fs& fs, std::string_view source,
                  const std::function<Status(const std::string&, const fs::FileInfo&)>& visit) {
  return filesystem::Walk(fs, source, [&](const std::string& path, const fs::FileInfo* info,
                                          const Error* err) -> Status {
    if (err != nullptr) return Fail(Wrapf(*err, "walking path {}", path));
    return visit(path, *info);
  });
}

// The folder and file a CRD-derived module moves to, from the names of its
// folders below the source.
std::string CRDTarget(std::string_view target, std::string_view rel) {
  std::string folder = fs::Dir(rel);
  std::vector<std::string> names = SplitAll(folder, "/");
  std::vector<std::string> group;
  std::string version;
  std::string holder;
  // Reads folders from the outside in, and pieces from left to right, up to the first version.
  // "example_org_v1_widget/org/example" gives the group pieces "example" and "org", the version
  // "v1" and the holder "example_org_v1_widget"; the folders after it are not read.
  for (const auto& name : names) {
    for (const auto& piece : SplitAll(name, "_")) {
      if (IsKnownAPIVersion(piece)) {
        version = piece;
        holder = name;
        break;
      }
      group.push_back(piece);
    }
    if (!version.empty()) break;
  }
  if (version.empty()) version = "unknown";
  // The document name holds the group in domain order, example then org, while packages nest from
  // the outermost label, org/example.
  std::reverse(group.begin(), group.end());
  std::string kind;
  if (!holder.empty()) {
    // Takes the version out of the holder, so "example_org_v1_widget" becomes
    // "example_org__widget" and the last piece is the kind "widget".
    for (size_t i = holder.find(version); i != std::string::npos; i = holder.find(version, i)) {
      holder.erase(i, version.size());
    }
    kind = SplitAll(holder, "_").back();
  }
  std::string dir(target);
  for (const auto& g : group) dir = fs::Join(dir, g);
  // When the innermost group folder already has the kind's name, it is not repeated: group
  // org/widget with kind widget gives org/widget/v1.py.
  if (!(!group.empty() && group.back() == kind)) dir = fs::Join(dir, kind);
  return fs::Join(dir, version + ".py");
}

// The path below the target that an OpenAPI module keeps, or nothing when
// it is left out.
std::optional<std::string> NormalizeAndFilterPath(std::string_view rel) {
  std::vector<std::string> names = SplitAll(rel, "/");
  // The first folder ending in "_openapi" names the document the module came from. It stays empty
  // if there is none, and apimachinery modules are then left out.
  std::string document;
  for (const auto& n : names) {
    if (n.ends_with("_openapi")) {
      document = n;
      break;
    }
  }
  // Finds where io/k8s begins; names.size() stands for not found. Everything before it, the
  // document folder included, is cut off.
  size_t io = names.size();
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    if (names[i] == "io" && names[i + 1] == "k8s") {
      io = i;
      break;
    }
  }
  if (io == names.size()) return std::nullopt;
  std::vector<std::string> kept(names.begin() + static_cast<std::ptrdiff_t>(io), names.end());
  // Documents repeat the apimachinery types they refer to, and all copies would land on the same
  // path, so only the one from api__v1_openapi is kept.
  if (kept.size() > 2 && kept[2] == "apimachinery" && document != "api__v1_openapi") return std::nullopt;
  // For "apis__apps__v1_openapi" the second part is "apps". Its copy of io/k8s/api/core is dropped
  // because "core" differs from "apps", while io/k8s/api/apps is kept. Groups outside the four
  // listed are kept from whichever document holds them.
  if (document.starts_with("apis__")) {
    std::vector<std::string> parts = SplitAll(document, "__");
    if (parts.size() >= 2 && kept.size() >= 4 && kept[2] == "api") {
      const std::string& group = kept[3];
      bool shared = group == "core" || group == "authentication" || group == "autoscaling" || group == "policy";
      if (shared && group != parts[1]) return std::nullopt;
    }
  }
  std::string out;
  for (const auto& k : kept) out = out.empty() ? k : out + "/" + k;
  return out;
}

}  // namespace

Status AdjustImportsInFile(fs::Fs& fs, std::string_view path) {
  // The number of slashes is the number of dots that reach the top package:
  // sorted/org/example/widget/v1.py has four, and four dots climb over widget, example and org to
  // the root.
  size_t n = static_cast<size_t>(std::ranges::count(fs::Clean(path), '/'));
  return RewriteLines(fs, path, [n](std::string line) -> std::string {
    constexpr std::string_view kShort = "k8s.apimachinery.pkg.apis.meta";
    constexpr std::string_view kFull = "io.k8s.apimachinery.pkg.apis.meta";
    if (line.find(kShort) == std::string::npos) return line;
    // The full name is tried first because it contains the short one. The start of the line up to
    // the name is replaced and the rest, such as " import v1", is kept.
    if (size_t i = line.find(kFull); i != std::string::npos) {
      return "from " + std::string(n, '.') + std::string(kFull) + line.substr(i + kFull.size());
    }
    size_t i = line.find(kShort);
    // A name that starts at k8s is resolved from the io folder, one level below the root, so it
    // needs one dot fewer.
    return "from " + std::string(n > 1 ? n - 1 : 0, '.') + std::string(kShort) + line.substr(i + kShort.size());
  });
}

Status FixAliasedTypesInFile(fs::Fs& fs, std::string_view path) {
  auto text = fs::ReadFile(fs, path);
  if (!text) return Fail(Wrapf(text.error(), "reading file {}", path));
  std::string out = *text;
  // Replaces the text wherever it stands, definitions included, so "bool_aliased = bool" becomes
  // "bool = bool". The search goes on after the inserted name.
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"bool_aliased", "bool"}, {"int_aliased", "int"}}) {
    for (size_t i = out.find(from); i != std::string::npos; i = out.find(from, i + to.size())) {
      out.replace(i, from.size(), to);
    }
  }
  if (auto st = fs::WriteFile(fs, path, out, 0644); !st) {
    return Fail(Wrapf(st.error(), "writing modified file {}", path));
  }
  return Ok();
}

Status TransformMetaImportsInFile(fs::Fs& fs, std::string_view path) {
  // Recognised by the path alone, so the file must already have been moved to its core/meta
  // folder.
  bool core_meta = std::string_view(path).ends_with("core/meta/v1.py");
  return RewriteLines(fs, path, [core_meta](std::string line) -> std::string {
    std::string from, dots, module, rest;
    if (line.find("apis.meta") != std::string::npos &&
        RE2::PartialMatch(line, ImportLine(), &from, &dots, &module, &rest)) {
      if (size_t i = module.find("apis.meta"); i != std::string::npos) {
        module.replace(i, std::string_view("apis.meta").size(), "apis.core.meta");
        line = from + dots + module + rest;
      }
    }
    // The line is matched again because the step above may have changed it. Moving from apis/meta
    // to apis/core/meta adds a level, so "...runtime" becomes "....runtime"; imports without dots,
    // such as "from pydantic", stay as they are.
    if (core_meta && RE2::PartialMatch(line, ImportLine(), &from, &dots, &module, &rest) && !dots.empty()) {
      line = from + "." + dots + module + rest;
    }
    return line;
  });
}

Status PostTransformCRD(fs::Fs& fs, std::string_view source, std::string_view target) {
  std::string src = fs::Clean(source);
  std::string dst = fs::Clean(target);
  InitFiles inits;
  bool meta_copied = false;
  return WalkSource(fs, src, [&](const std::string& path, const fs::FileInfo& info) -> Status {
    bool in_meta = path.find(kMetaFolder) != std::string::npos;
    // Comes before the general module case, which skips everything in the meta folder. Later
    // copies stay in the source, and the flag is set only once both files are written.
    if (!info.IsDir() && in_meta && fs::Base(path) == "v1.py") {
      if (meta_copied) return Ok();
      std::string folder = fs::Join(dst, kMetaFolder);
      std::string out = fs::Join(folder, "v1.py");
      auto data = fs::ReadFile(fs, path);
      if (!data) return Fail(Wrapf(data.error(), "failed to read {}", path));
      auto stat = fs.Stat(path);
      if (!stat) return Fail(Wrapf(stat.error(), "failed to get file info for {}", path));
      if (auto st = fs.MkdirAll(folder, 0755); !st) return Fail(Wrapf(st.error(), "failed to write {}", out));
      if (auto st = fs::WriteFile(fs, out, *data, stat->Perm()); !st) {
        return Fail(Wrapf(st.error(), "failed to write {}", out));
      }
      if (auto st = fs::WriteFile(fs, fs::Join(folder, "__init__.py"), "", 0644); !st) {
        return Fail(Wrapf(st.error(), "failed to create __init__.py in {}", folder));
      }
      meta_copied = true;
      return Ok();
    }
    if (!IsModule(path, info) || in_meta) return Ok();

    auto rel = fs::Rel(src, path);
    if (!rel) return Fail(Wrap(rel.error(), "calculating relative path"));
    std::string out = CRDTarget(dst, *rel);
    std::string dir = fs::Dir(out);
    if (auto st = fs.MkdirAll(dir, 0755); !st) return Fail(Wrapf(st.error(), "creating directory {}", dir));
    auto data = fs::ReadFile(fs, path);
    if (!data) return Fail(Wrapf(data.error(), "reading file {}", path));
    if (auto st = fs::WriteFile(fs, out, *data, 0644); !st) return Fail(Wrapf(st.error(), "writing file {}", out));
    // The original goes only after the copy has been written, so a failed write leaves it in
    // place.
    if (auto st = fs.Remove(path); !st) return Fail(Wrapf(st.error(), "deleting original file {}", path));
    QO_TRY(inits.Ensure(fs, dir));
    if (auto st = AdjustImportsInFile(fs, out); !st) return Fail(Wrapf(st.error(), "adjusting imports in {}", out));
    return Ok();
  });
}

Status PostTransformOpenAPI(fs::Fs& fs, std::string_view source, std::string_view target) {
  std::string src = fs::Clean(source);
  std::string dst = fs::Clean(target);
  InitFiles inits;
  return WalkSource(fs, src, [&](const std::string& path, const fs::FileInfo& info) -> Status {
    if (!IsModule(path, info)) return Ok();
    auto rel = fs::Rel(src, path);
    if (!rel) return Fail(Wrap(rel.error(), "calculating relative path"));
    auto kept = NormalizeAndFilterPath(*rel);
    if (!kept) return Ok();
    std::string out = fs::Join(dst, *kept);
    // Done before the folder is created and the imports are rewritten, because both depend on the
    // final path. The search starts after the target's name so that only the part below it can
    // match.
    if (out.ends_with("apis/meta/v1.py")) {
      size_t i = out.find("apis/meta/v1.py", dst.size());
      out.replace(i, std::string_view("apis/meta/v1.py").size(), "apis/core/meta/v1.py");
    }
    std::string dir = fs::Dir(out);
    if (auto st = fs.MkdirAll(dir, 0755); !st) return Fail(Wrapf(st.error(), "creating directory {}", dir));
    auto data = fs::ReadFile(fs, path);
    if (!data) return Fail(Wrapf(data.error(), "reading {}", path));
    if (auto st = fs::WriteFile(fs, out, *data, 0644); !st) return Fail(Wrapf(st.error(), "writing {}", out));
    QO_TRY(inits.Ensure(fs, dir));
    // Has to run before TransformMetaImportsInFile: it looks for "apis.meta", which that step
    // turns into "apis.core.meta". Unlike the CRD pass, this one leaves the source modules where
    // they are.
    if (auto st = AdjustImportsInFile(fs, out); !st) return Fail(Wrap(st.error(), "adjusting imports"));
    if (auto st = FixAliasedTypesInFile(fs, out); !st) return Fail(Wrap(st.error(), "fixing aliased types"));
    return TransformMetaImportsInFile(fs, out);
  });
}

}  // namespace qo::schemas::python
