/*
 * Clones a template repository into a temporary folder and builds a project folder from it.
 * CloneAndTransform drives the run: it clones, loads template.yaml into config_, has PlanFiles
 * turn the template folder into a list of entries, and hands that list to WriteEntries. Planning
 * only reads the clone: it filters by language, renames path segments, parses templates and checks
 * links against the whole planned tree. Writing works through folder descriptors and records what
 * it makes, so that RemoveWritten can undo it when a write fails. config_ must be filled before
 * planning or rendering, since the include, rename and variable methods read it.
 */
#include "cmd/qo/project/initialize/wizard/template/template.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/chart/engine.h"
#include "lib/fs/fs.h"
#include "lib/fs/temp.h"
#include "lib/gofmt/quote.h"
#include "lib/gofmt/sprintf.h"
#include "lib/template/template.h"
#include "lib/yaml/reader.h"

namespace qo::cmd::project::initialize::wizard::template_ {

namespace stdfs = std::filesystem;

namespace {

// For a file that template.yaml does not list, this ending alone decides that it is rendered. It
// is cut from the target name of a rendered file.
constexpr std::string_view kTemplateSuffix = ".template";

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Empty segments are kept, so "a//b" gives "a", "" and "b", and an empty path gives one empty
// segment. The result therefore holds at least one element, which lets callers use front() and
// back() without a check.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  size_t at = 0;
  while (true) {
    size_t slash = path.find('/', at);
    out.emplace_back(path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) return out;
    at = slash + 1;
  }
}

std::string JoinSegments(const std::vector<std::string>& segs) {
  std::string out;
  for (const auto& s : segs) {
    // The slash depends on what is already in out, so a leading empty segment vanishes: {"", "a"}
    // gives "a".
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

// A name that stays in its folder: not empty, not "." or "..", no "/".
bool PlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Decoding of "template.yaml": a missing or null key is the zero value.
Status Want(bool ok, std::string_view what, std::string_view type) {
  if (ok) return Ok();
  return Fail(Errorf("{} must be {}", what, type));
}

// Returns an empty string for a missing or null key, so callers cannot tell those from an explicit
// "". The what argument is only the name shown in the error, such as files.a.txt.rename.
Result<std::string> GetString(const nlohmann::json& obj, std::string_view key, std::string_view what) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  // YAML scalars such as 1.0 or true read as text where text is expected.
  if (it->is_number() || it->is_boolean()) return it->dump();
  QO_TRY(Want(it->is_string(), what, "a string"));
  return it->get<std::string>();
}

Result<bool> GetBool(const nlohmann::json& obj, std::string_view key, std::string_view what) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  QO_TRY(Want(it->is_boolean(), what, "a boolean"));
  return it->get<bool>();
}

Result<std::vector<std::string>> GetStrings(const nlohmann::json& obj, std::string_view key, std::string_view what) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  QO_TRY(Want(it->is_array(), what, "a list of strings"));
  // Stricter than GetString: a bare number or boolean in the list is an error here, so languages:
  // [1.0] is refused while version: 1.0 is accepted.
  for (const auto& v : *it) {
    QO_TRY(Want(v.is_string(), what, "a list of strings"));
    out.push_back(v.get<std::string>());
  }
  return out;
}

Result<std::vector<RenameRule>> GetRules(const nlohmann::json& obj, std::string_view key, std::string_view what) {
  std::vector<RenameRule> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  QO_TRY(Want(it->is_array(), what, "a list"));
  for (size_t i = 0; i < it->size(); ++i) {
    const auto& r = (*it)[i];
    // The index goes into the error name, so a bad second file rule is reported as
    // rename.files[1].
    std::string at = fmt::format("{}[{}]", what, i);
    QO_TRY(Want(r.is_object(), at, "a mapping"));
    RenameRule rule;
    rule.pattern = QO_TRY(GetString(r, "pattern", at + ".pattern"));
    rule.replacement = QO_TRY(GetString(r, "replacement", at + ".replacement"));
    rule.languages = QO_TRY(GetStrings(r, "languages", at + ".languages"));
    out.push_back(std::move(rule));
  }
  return out;
}

// A descriptor closed when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  // Taking the descriptor leaves -1 behind, so exactly one Fd closes it. Declaring the moves also
  // removes the copies, which would otherwise close the same descriptor twice.
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Takes the error number as an argument instead of reading errno, so a caller can pass one it
// saved before a later call changed errno, as WriteEntries does after mkdirat.
Error Errno(std::string_view op, std::string_view path, int err) {
  return Errorf("{} {}: {}", op, path, fs::ErrnoText(err));
}

// Opens, below `root`, the folder holding `path` (a relative path),
// creating missing folders with mode 0755 (each added to `created` as
// "path/") and following no symbolic link on the way. Returns the folder
// and the path's last segment.
Result<std::pair<Fd, std::string>> OpenParent(int root, const std::string& path, std::vector<std::string>& created) {
  std::vector<std::string> segs = Segments(path);
  // Works on a duplicate because dir is closed and replaced at each step, while the caller goes on
  // using root for the next entry. A path with one segment returns this duplicate itself.
  Fd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (dir.fd < 0) return Fail(Errno("open", ".", errno));
  std::string walked;
  // Stops before the last segment. For "a/b/c.txt" it makes or enters "a", then "b" inside it, and
  // returns the descriptor of "b" with "c.txt".
  for (size_t i = 0; i + 1 < segs.size(); ++i) {
    walked = walked.empty() ? segs[i] : walked + "/" + segs[i];
    if (::mkdirat(dir.fd, segs[i].c_str(), 0755) == 0) {
      // Recorded before the folder is opened, so that it is still removed if the open below fails.
      created.push_back(walked + "/");
    } else if (errno != EEXIST) {
      return Fail(Errno("mkdir", walked, errno));
    }
    // EEXIST above says only that the name is taken, not by what. O_DIRECTORY and O_NOFOLLOW make
    // this open fail when it is a file or a link.
    Fd next(::openat(dir.fd, segs[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return Fail(Errorf("open {}: not a folder", walked));
      return Fail(Errno("open", walked, errno));
    }
    dir = std::move(next);
  }
  return std::pair<Fd, std::string>{std::move(dir), segs.back()};
}

}  // namespace

bool IsSSHShortURL(std::string_view s) {
  size_t colon = s.find(':');
  size_t slash = s.find('/');
  return colon != std::string_view::npos && slash != std::string_view::npos && colon < slash;
}

// Tries the forms in order: local path, full or SSH URL, then a short name on the default host.
// With "starter@v2" the ref is "v2" and the rest, having no slash, is put under
// kTemplateOrganization and ends in ".git". With "org/repo" the given organization is kept and the
// ref is "main".
Result<RepoURL> ResolveTemplateURL(std::string_view ref) {
  std::string reference(ref);
  std::string git_ref = "main";
  size_t at = reference.rfind('@');
  size_t slash = reference.rfind('/');
  // An "@" counts as the start of a ref only after the last slash. In "git@host:org/repo" it comes
  // earlier, so it stays part of the address.
  if (at != std::string::npos && (slash == std::string::npos || at > slash)) {
    git_ref = reference.substr(at + 1);
    reference.resize(at);
  }
  if (reference.starts_with('.') || reference.starts_with('/')) {
    std::string abs = QO_TRY(fs::Abs(reference));
    // A local path given without "@" uses HEAD instead of "main"; CloneAndTransform turns HEAD
    // into an empty RefName for the clone.
    if (ref.find('@') == std::string_view::npos) git_ref = "HEAD";
    return RepoURL{.URL = "file://" + abs, .Ref = git_ref};
  }
  if (reference.find("://") != std::string::npos || IsSSHShortURL(reference)) {
    return RepoURL{.URL = reference, .Ref = git_ref};
  }
  std::string path = reference.find('/') == std::string::npos
                         ? fmt::format("{}/{}", kTemplateOrganization, reference)
                         : reference;
  if (!path.ends_with(".git")) path += ".git";
  return RepoURL{.URL = fmt::format("{}/{}", kGitHost, path), .Ref = git_ref};
}

// Only the last "*" of the pattern is a wildcard, and the text it matched replaces the first "*"
// of the replacement. Name "app-go" with pattern "*-go" and replacement "*-svc" has the middle
// "app" and gives "app-svc". A name that does not match comes back unchanged, which ApplyRules
// takes as no match.
std::string ApplyPatternReplace(std::string_view name, std::string_view pattern, std::string_view replacement) {
  size_t star = pattern.rfind('*');
  if (star == std::string_view::npos) return std::string(name == pattern ? replacement : name);
  std::string_view prefix = pattern.substr(0, star);
  std::string_view suffix = pattern.substr(star + 1);
  // The length test keeps prefix and suffix from overlapping. "aba" starts with "ab" and ends with
  // "ba", yet pattern "ab*ba" needs four characters; without the test the subtraction below would
  // wrap around.
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return std::string(name);
  }
  std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  std::string out(replacement);
  if (size_t r = out.find('*'); r != std::string::npos) out.replace(r, 1, middle);
  return out;
}

Result<TemplateConfig> ParseTemplateConfig(std::string_view text) {
  nlohmann::json doc = QO_TRY(yaml::YAMLToJSON(text));
  TemplateConfig c;
  // An empty document is a valid config without languages, which CloneAndTransform then refuses
  // because no language is in the list.
  if (doc.is_null()) return c;
  QO_TRY(Want(doc.is_object(), "template.yaml", "a mapping"));
  c.name = QO_TRY(GetString(doc, "name", "name"));
  c.description = QO_TRY(GetString(doc, "description", "description"));
  c.version = QO_TRY(GetString(doc, "version", "version"));
  c.languages = QO_TRY(GetStrings(doc, "languages", "languages"));
  if (auto it = doc.find("values"); it != doc.end() && !it->is_null()) {
    QO_TRY(Want(it->is_object(), "values", "a mapping of strings"));
    for (const auto& [k, v] : it->items()) {
      // Read through GetString so that a value such as port: 8080 is accepted and kept as the text
      // "8080".
      c.values[k] = QO_TRY(GetString(*it, k, "values." + k));
    }
  }
  if (auto it = doc.find("files"); it != doc.end() && !it->is_null()) {
    QO_TRY(Want(it->is_object(), "files", "a mapping"));
    for (const auto& [path, entry] : it->items()) {
      std::string at = "files." + path;
      FileConfig f;
      if (!entry.is_null()) {
        QO_TRY(Want(entry.is_object(), at, "a mapping"));
        f.languages = QO_TRY(GetStrings(entry, "languages", at + ".languages"));
        f.template_ = QO_TRY(GetBool(entry, "template", at + ".template"));
        f.required = QO_TRY(GetBool(entry, "required", at + ".required"));
        f.rename = QO_TRY(GetString(entry, "rename", at + ".rename"));
      }
      // A path listed with a null entry is stored too. Being listed matters by itself:
      // ShouldInclude and PlanFiles then go by the entry and no longer by the names in the path.
      c.files[path] = std::move(f);
    }
  }
  if (auto it = doc.find("rename"); it != doc.end() && !it->is_null()) {
    QO_TRY(Want(it->is_object(), "rename", "a mapping"));
    c.rename_directories = QO_TRY(GetRules(*it, "directories", "rename.directories"));
    c.rename_files = QO_TRY(GetRules(*it, "files", "rename.files"));
  }
  return c;
}

// An entry under files decides first, and an empty language list there means all languages.
// Otherwise a segment ending in "-" and one of the template's languages ties the path to that
// language. With languages go and python and go chosen, "src-python" is dropped and "src-go" is
// kept; a path with no such segment is kept.
bool Cloner::ShouldInclude(std::string_view path) const {
  if (auto it = config_.files.find(std::string(path)); it != config_.files.end()) {
    return it->second.languages.empty() || Contains(it->second.languages, opts_.language);
  }
  std::vector<std::string> segs = Segments(path);
  for (const auto& seg : segs) {
    for (const auto& lang : config_.languages) {
      if (!seg.ends_with("-" + lang)) continue;
      // Paths whose first segment is exactly "tests" are matched against the test language, which
      // may differ from the project's.
      const std::string& want = segs.front() == "tests" ? opts_.test_language : opts_.language;
      return seg.ends_with("-" + want);
    }
  }
  return true;
}

bool Cloner::RuleApplies(const RenameRule& rule) const {
  return rule.languages.empty() || Contains(rule.languages, opts_.language) ||
         Contains(rule.languages, opts_.test_language);
}

// The first rule that changes the segment wins and later ones are not applied to its result, so
// the order in template.yaml matters. A rule that matches but yields the same name does not end
// the search.
std::string Cloner::ApplyRules(std::string_view segment, const std::vector<RenameRule>& rules) const {
  for (const auto& rule : rules) {
    if (!RuleApplies(rule)) continue;
    std::string renamed = ApplyPatternReplace(segment, rule.pattern, rule.replacement);
    if (renamed != segment) return renamed;
  }
  return std::string(segment);
}

Result<std::string> Cloner::ApplyRenames(std::string_view path) const {
  std::vector<std::string> segs = Segments(path);
  for (auto& seg : segs) seg = ApplyRules(seg, config_.rename_directories);
  segs.back() = ApplyRules(segs.back(), config_.rename_files);
  // Looked up by the path as it stands in the clone, not the renamed one. A rename given here
  // replaces whatever the rules made of the last segment.
  if (auto it = config_.files.find(std::string(path)); it != config_.files.end() && !it->second.rename.empty()) {
    segs.back() = it->second.rename;
  }
  // Checked after renaming because replacements come from template.yaml: one that yields "..",
  // "x/y" or an empty name would move the entry to another folder.
  for (const auto& seg : segs) {
    if (!PlainName(seg)) {
      return Fail(Errorf("refusing template entry {}: it is renamed to {}, which is not a name in its folder",
                         gofmt::Quote(path), gofmt::Quote(seg)));
    }
  }
  return JoinSegments(segs);
}

// One step of the plan, filled by PlanFiles and carried out by WriteEntries. link is set only for
// links, render only for files, and mode is left at 0 for links.
struct Cloner::Entry {
  enum class Kind { kDir, kFile, kLink } kind;
  std::string rel;      // the path below the template folder
  std::string source;   // the path in the clone
  std::string target;   // relative to the target folder
  std::string link;     // a link's text
  bool render = false;  // a file rendered as a template
  mode_t mode = 0;
};

namespace {

// The most a rendered file may hold, and the most a template's own text
// may hold before it is rendered.
constexpr size_t kMaxRendered = size_t{64} << 20;
// Lets CloneAndTransform tell an oversized template.yaml from one that could not be read.
constexpr ErrorKind kTooLarge{"template.TooLarge"};
// The most "template.yaml" may hold.
constexpr size_t kMaxConfig = size_t{1} << 20;
// Links followed while one link is resolved, as the kernel allows.
constexpr int kMaxLinkFollows = 40;

Error TooLarge(std::string_view rel) {
  return Errorf("refusing template entry {}: rendered, it is over 64 MiB", gofmt::Quote(rel)).WithKind(kTooLarge);
}

// Reads a file of the clone that is not a link, up to `limit` bytes; a
// longer one fails with `too_large`.
Result<std::string> ReadBounded(const std::string& path, size_t limit, const Error& too_large) {
  Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (f.fd < 0) return Fail(Errno("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("read", path, errno));
    }
    if (n == 0) break;
    // Tested before appending, so out never grows past the limit. A file of exactly limit bytes is
    // accepted.
    if (out.size() + static_cast<size_t>(n) > limit) return Fail(too_large);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// One write may take only part of the data: if 4 of 10 bytes go out, the loop goes on with the
// other 6. A call interrupted by a signal is repeated.
Status WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("write", name, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Where a link leads in the planned tree.
enum class Leads { kInside, kOutside, kLoop };

// Resolves the link text `text` of the link at `link_path` as the kernel
// would, through the links of the planned tree (`tree`: each target path
// to its entry; folders above planned entries are folders). A name the
// tree does not hold is taken as a folder, so that ".." after it stays
// where it would lead once something is made there.
Leads Resolve(const std::map<std::string, const Cloner::Entry*>& tree, const std::string& link_path,
              std::string_view text) {
  if (text.starts_with('/')) return Leads::kOutside;
  std::vector<std::string> at = Segments(link_path);
  // A relative link starts from the folder that holds it, so the link's own name is dropped. For a
  // link at "a/b/l", the text "../../c" ends at "c" inside the tree, while "../../../c" steps
  // above the root and is outside.
  at.pop_back();
  std::vector<std::string> todo = Segments(text);
  std::reverse(todo.begin(), todo.end());  // the next segment last
  int follows = 0;
  while (!todo.empty()) {
    std::string seg = std::move(todo.back());
    todo.pop_back();
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (at.empty()) return Leads::kOutside;
      at.pop_back();
      continue;
    }
    at.push_back(std::move(seg));
    auto it = tree.find(JoinSegments(at));
    if (it == tree.end() || it->second->kind != Cloner::Entry::Kind::kLink) continue;
    // Counts links followed, not segments, so two links that point at each other end here instead
    // of looping forever.
    if (++follows > kMaxLinkFollows) return Leads::kLoop;
    const std::string& next = it->second->link;
    if (next.starts_with('/')) return Leads::kOutside;
    // The link's name gives way to its own text, which is resolved from the same folder. Its
    // segments are pushed in reverse, so they are used before what was left of the outer path.
    at.pop_back();
    std::vector<std::string> more = Segments(next);
    todo.insert(todo.end(), more.rbegin(), more.rend());
  }
  return Leads::kInside;
}

}  // namespace

// Works in two stages: walk collects the entries, then three passes check the plan as a whole. A
// refusal at either stage returns before WriteEntries has run.
Result<std::vector<Cloner::Entry>> Cloner::PlanFiles(const std::string& template_dir) const {
  std::vector<Entry> plan;
  // Depth first, each folder's entries in ascending name order.
  std::function<Status(const std::string&)> walk = [&](const std::string& rel_dir) -> Status {
    std::string dir = rel_dir.empty() ? template_dir : template_dir + "/" + rel_dir;
    std::vector<std::string> names;
    std::error_code ec;
    for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) return Fail(Errorf("read {}: {}", dir, ec.message()));
    // Directory iteration has no fixed order; sorting makes the plan, and which entry an error
    // names, the same on every run.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
      std::string src = dir + "/" + name;
      struct stat st;
      // lstat describes a link itself, so links are planned as links and a link to a folder is not
      // walked.
      if (::lstat(src.c_str(), &st) != 0) return Fail(Errno("lstat", rel, errno));
      // A skipped folder is not walked either, so nothing below it is planned, even a file listed
      // under files.
      if (!ShouldInclude(rel)) continue;
      std::string target = QO_TRY(ApplyRenames(rel));
      if (opts_.verbose) {
        if (S_ISDIR(st.st_mode)) {
          opts_.printer->PrintInfo(gofmt::Sprintf("Creating directory: %s", target));
        } else {
          opts_.printer->PrintInfo(gofmt::Sprintf("Processing file: %s \u2192 %s", rel, target));
        }
      }
      Entry e{.kind = Entry::Kind::kDir, .rel = rel, .source = src, .target = target};
      if (S_ISDIR(st.st_mode)) {
        e.mode = static_cast<mode_t>(st.st_mode & 07777);
        // The folder goes into the plan before its contents, so WriteEntries can make it with its
        // own mode before OpenParent would need it and make it with 0755.
        plan.push_back(std::move(e));
        QO_TRY(walk(rel));
      } else if (S_ISLNK(st.st_mode)) {
        std::error_code lec;
        e.link = stdfs::read_symlink(src, lec).string();
        if (lec) return Fail(Errorf("readlink {}: {}", rel, lec.message()));
        if (e.link.empty()) {
          return Fail(Errorf("refusing template entry {}: its link is empty", gofmt::Quote(rel)));
        }
        e.kind = Entry::Kind::kLink;
        plan.push_back(std::move(e));
      } else if (S_ISREG(st.st_mode)) {
        auto entry = config_.files.find(rel);
        e.kind = Entry::Kind::kFile;
        // An entry under files overrides the name: a listed "x.template" without template: true is
        // copied as it is and keeps its ending.
        e.render = entry != config_.files.end() ? entry->second.template_ : name.ends_with(kTemplateSuffix);
        // Keeps only the permission bits, so set-user-ID, set-group-ID and sticky bits are not
        // carried over to files.
        e.mode = static_cast<mode_t>(st.st_mode & 0777);
        if (e.render) {
          // "Dockerfile.template" has 19 characters and loses 9, leaving "Dockerfile". A file
          // rendered because of its entry may lack the ending and then keeps its name.
          if (e.target.ends_with(kTemplateSuffix)) e.target.resize(e.target.size() - kTemplateSuffix.size());
          // Parsed now so that a broken template is refused before anything
          // is written; rendered when written.
          QO_TRY(ParseTemplate(e));
        }
        plan.push_back(std::move(e));
      } else {
        return Fail(Errorf("refusing template entry {}: it is not a file, folder or link", gofmt::Quote(rel)));
      }
    }
    return Ok();
  };
  QO_TRY(walk(""));

  // The planned tree: one entry per target path, nothing written through a
  // planned file or link, and every link leading to a place in the tree.
  std::map<std::string, const Entry*> tree;
  for (const Entry& e : plan) {
    auto [it, added] = tree.emplace(e.target, &e);
    // Catches two sources with one target, for instance "a.txt" beside "a.txt.template", or two
    // names that rules turn into one.
    if (!added) {
      return Fail(Errorf("refusing template entry {}: it is written to {}, as {} is", gofmt::Quote(e.rel),
                         gofmt::Quote(e.target), gofmt::Quote(it->second->rel)));
    }
  }
  for (const Entry& e : plan) {
    // Looks up each folder above the target: "a" and "a/b" for "a/b/c". One that is not planned is
    // fine, because OpenParent makes it.
    for (size_t slash = e.target.find('/'); slash != std::string::npos; slash = e.target.find('/', slash + 1)) {
      auto it = tree.find(e.target.substr(0, slash));
      if (it == tree.end() || it->second->kind == Entry::Kind::kDir) continue;
      return Fail(Errorf("refusing template entry {}: its path {} goes through the {} {}", gofmt::Quote(e.rel),
                         gofmt::Quote(e.target), it->second->kind == Entry::Kind::kLink ? "link" : "file",
                         gofmt::Quote(it->first)));
    }
  }
  // Runs after the tree is complete, because a link may lead through another link that comes later
  // in the plan.
  for (const Entry& e : plan) {
    if (e.kind != Entry::Kind::kLink) continue;
    switch (Resolve(tree, e.target, e.link)) {
      case Leads::kInside:
        break;
      case Leads::kOutside:
        return Fail(Errorf("refusing template entry {}: its link to {} leaves the project folder",
                           gofmt::Quote(e.rel), gofmt::Quote(e.link)));
      case Leads::kLoop:
        return Fail(Errorf("refusing template entry {}: its link to {} goes round a loop of links",
                           gofmt::Quote(e.rel), gofmt::Quote(e.link)));
    }
  }
  return plan;
}

// Called twice for a rendered file: PlanFiles drops the result and wants only the error, and
// WriteFile parses again to execute. Parsed templates are thus not all held in memory at once.
Result<std::unique_ptr<lib_template::Template>> Cloner::ParseTemplate(const Entry& e) const {
  std::string text = QO_TRY(ReadBounded(e.source, kMaxRendered, TooLarge(e.rel)));
  auto t = std::make_unique<lib_template::Template>(fs::Base(e.rel));
  QO_TRY(chart::AddTextFunctions(*t));
  if (auto parsed = t->Parse(text); !parsed) {
    return Fail(Wrapf(parsed.error(), "failed to parse template {}", "template/" + e.rel));
  }
  return t;
}

lib_template::Value Cloner::TemplateVariables() const {
  lib_template::ValueMap values;
  for (const auto& [k, v] : config_.values) values[k] = lib_template::Value(v);
  // Set after the template's own values, so an option with the same key replaces the default from
  // template.yaml.
  for (const auto& [k, v] : opts_.values) values[k] = lib_template::Value(v);
  return lib_template::Value(lib_template::ValueMap{
      {"Language", lib_template::Value(opts_.language)},
      {"ProjectName", lib_template::Value(fs::Base(fs::Clean(opts_.target_dir)))},
      {"TemplateName", lib_template::Value(config_.name)},
      {"TemplateVersion", lib_template::Value(config_.version)},
      {"Values", lib_template::Value(std::move(values))},
  });
}

Status Cloner::WriteFile(int dir, const std::string& name, const Entry& e, const lib_template::Value& vars,
                         bool& made) const {
  // O_EXCL makes this fail when the name already exists, so a file already in the target is not
  // overwritten. made is then still false, which keeps the clean-up from deleting that file.
  Fd out(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, e.mode));
  if (out.fd < 0) return Fail(Errno("open", e.target, errno));
  made = true;
  if (e.render) {
    auto t = QO_TRY(ParseTemplate(e));
    // Written through a buffer of its own: execution hands over small
    // pieces.
    std::string buf;
    size_t written = 0;
    lib_template::FuncWriter w([&](std::string_view data) -> Status {
      // Counts all output so far, since buf is emptied along the way and its size says nothing
      // about the total.
      if (written + data.size() > kMaxRendered) return Fail(TooLarge(e.rel));
      written += data.size();
      buf.append(data);
      if (buf.size() >= 65536) {
        QO_TRY(WriteAll(out.fd, buf, e.target));
        buf.clear();
      }
      return Ok();
    });
    QO_TRY(t->Execute(w, vars));
    // Writes the rest, less than 65536 bytes, that never filled the buffer.
    QO_TRY(WriteAll(out.fd, buf, e.target));
  } else {
    Fd in(::open(e.source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.fd < 0) return Fail(Errno("open", e.rel, errno));
    std::vector<char> buf(size_t{1} << 20);
    for (;;) {
      ssize_t n = ::read(in.fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Errno("read", e.rel, errno));
      }
      if (n == 0) break;
      QO_TRY(WriteAll(out.fd, std::string_view(buf.data(), static_cast<size_t>(n)), e.target));
    }
  }
  // Closed by hand because some file systems report a failed write only here, and the destructor
  // ignores the result. The exchange leaves -1 so that the destructor does not close it again.
  if (::close(std::exchange(out.fd, -1)) != 0) return Fail(Errno("close", e.target, errno));
  return Ok();
}

Status Cloner::WriteEntries(const std::vector<Entry>& entries, std::vector<std::string>& created) const {
  // The target folder itself may be reached through a link, as O_NOFOLLOW is not set here; it
  // applies to the folders below, in OpenParent.
  Fd root(::open(opts_.target_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) return Fail(Errno("open", opts_.target_dir, errno));
  lib_template::Value vars = TemplateVariables();
  for (const auto& e : entries) {
    auto [dir, name] = QO_TRY(OpenParent(root.fd, e.target, created));
    switch (e.kind) {
      case Entry::Kind::kDir: {
        if (::mkdirat(dir.fd, name.c_str(), e.mode) == 0) {
          created.push_back(e.target + "/");
          break;
        }
        struct stat st;
        // Saved first because fstatat may change errno. A folder that already exists is accepted,
        // keeps its mode and is not put in created, so the clean-up leaves it alone; a file or
        // link of that name is an error.
        int err = errno;
        if (err != EEXIST || ::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
          return Fail(Errno("mkdir", e.target, err));
        }
        break;
      }
      case Entry::Kind::kLink:
        if (::symlinkat(e.link.c_str(), dir.fd, name.c_str()) != 0) return Fail(Errno("symlink", e.target, errno));
        created.push_back(e.target);
        break;
      case Entry::Kind::kFile: {
        bool made = false;
        Status st = WriteFile(dir.fd, name, e, vars, made);
        // A file begun is the run's, even when writing it failed.
        if (made) created.push_back(e.target);
        QO_TRY(st);
        break;
      }
    }
  }
  return Ok();
}

// Goes backwards so that the contents of a folder go before the folder. A trailing "/" marks a
// folder, and a folder that still holds something else is not removed. Errors are ignored, as the
// caller already has the write error to report.
void Cloner::RemoveWritten(const std::vector<std::string>& created) const {
  Fd root(::open(opts_.target_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) return;
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    if (it->ends_with('/')) {
      ::unlinkat(root.fd, it->substr(0, it->size() - 1).c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(root.fd, it->c_str(), 0);
    }
  }
}

Result<git::Reference> Cloner::CloneAndTransform(const ctx::Ctx& ctx) {
  // The clone lives in a private folder removed on every return.
  fs::FsPtr osfs = fs::NewOsFs();
  std::string tmp_base = QO_TRY(fs::UserTempDir());
  // Must stay in scope until writing is done, because the planned entries name source files inside
  // the clone.
  auto tmp = fs::MakeOwnedTempDir(osfs, tmp_base, "project-template-");
  if (!tmp) return Fail(Wrap(tmp.error(), "failed to create temporary directory"));
  std::string clone_dir = tmp->Path();
  if (auto resolved = fs::EvalSymlinks(clone_dir)) clone_dir = *resolved;

  if (opts_.verbose) {
    opts_.printer->PrintInfo(gofmt::Sprintf("Cloning template repository {%s %s}...", opts_.repo.URL, opts_.repo.Ref));
  }
  git::CloneOptions clone{.Repo = opts_.repo.URL,
                          .RefName = opts_.repo.Ref == "HEAD" ? "" : opts_.repo.Ref,
                          .Directory = clone_dir};
  // git and auth must both be set in the options; printer is used only when verbose is on.
  auto head = opts_.git->CloneRepository(ctx, clone_dir, *opts_.auth, clone);
  if (!head) return Fail(Wrap(head.error(), "failed to clone repository"));

  auto text = ReadBounded(clone_dir + "/template.yaml", kMaxConfig, New("template.yaml is over 1 MiB").WithKind(kTooLarge));
  if (!text && Is(text.error(), kTooLarge)) return Fail(Wrap(text.error(), "failed to load template config"));
  if (!text) return Fail(Wrap(Wrap(text.error(), "template.yaml not found"), "failed to load template config"));
  auto config = ParseTemplateConfig(*text);
  if (!config) return Fail(Wrap(config.error(), "failed to load template config"));
  // Stored before planning, since ShouldInclude, ApplyRenames and TemplateVariables all read
  // config_.
  config_ = std::move(*config);

  if (!Contains(config_.languages, opts_.language)) {
    return Fail(Errorf("language {} not supported by template {}", opts_.language, config_.name));
  }

  std::string template_dir = clone_dir + "/template";
  struct stat st;
  // With lstat, a link named "template" is refused as well, even if it leads to a folder.
  if (::lstat(template_dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return Fail("template directory not found in repository");
    return Fail(Wrap(Errno("lstat", "template", errno), "failed to check template directory"));
  }
  if (!S_ISDIR(st.st_mode)) return Fail("template directory not found in repository");

  if (opts_.verbose) opts_.printer->PrintInfo(gofmt::Sprintf("Processing template for language: %s", opts_.language));
  // Every entry is renamed and checked, and every template parsed, before
  // the first write; a write that fails after all removes what this run
  // wrote. A refused template leaves nothing.
  auto plan = PlanFiles(template_dir);
  if (!plan) return Fail(Wrap(plan.error(), "failed to process template files"));

  // The folders made here, from the target up, go again when writing fails.
  std::vector<std::string> made_dirs;
  std::error_code ec;
  stdfs::path target = stdfs::absolute(opts_.target_dir, ec).lexically_normal();
  // A path ending in "/" has an empty last name, and its parent is the same folder without the
  // slash. Dropping it keeps that folder from being listed twice.
  if (!target.has_filename()) target = target.parent_path();
  // Climbs to the first path that exists and lists the missing ones, deepest first. For "/w/a/b"
  // with only "/w" present, made_dirs holds "/w/a/b" and then "/w/a". It has to run before
  // create_directories, after which nothing would be missing.
  for (stdfs::path p = target; !ec && !p.empty();) {
    struct stat sb;
    if (::lstat(p.c_str(), &sb) == 0) break;
    made_dirs.push_back(p.string());
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  stdfs::create_directories(opts_.target_dir, ec);
  if (ec) {
    return Fail(Wrap(Errorf("mkdir {}: {}", opts_.target_dir, ec.message()), "failed to create target directory"));
  }
  std::vector<std::string> created;
  if (Status written = WriteEntries(*plan, created); !written) {
    RemoveWritten(created);
    // rmdir works only on an empty folder, so this follows RemoveWritten and goes from the deepest
    // folder up. A folder that has gained other content stays.
    for (const auto& dir : made_dirs) ::rmdir(dir.c_str());
    return Fail(Wrap(written.error(), "failed to process template files"));
  }
  return *head;
}

}  // namespace qo::cmd::project::initialize::wizard::template_
