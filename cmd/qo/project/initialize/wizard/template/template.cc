#include "cmd/qo/project/initialize/wizard/template/template.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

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

constexpr std::string_view kTemplateSuffix = ".template";

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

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

Error Errno(std::string_view op, std::string_view path, int err) {
  return Errorf("{} {}: {}", op, path, fs::ErrnoText(err));
}

// Opens, below `root`, the folder holding `path` (a relative path),
// creating missing folders with mode 0755 and following no symbolic link on
// the way. Returns the folder and the path's last segment.
Result<std::pair<Fd, std::string>> OpenParent(int root, const std::string& path) {
  std::vector<std::string> segs = Segments(path);
  Fd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (dir.fd < 0) return Fail(Errno("open", ".", errno));
  std::string walked;
  for (size_t i = 0; i + 1 < segs.size(); ++i) {
    walked = walked.empty() ? segs[i] : walked + "/" + segs[i];
    if (::mkdirat(dir.fd, segs[i].c_str(), 0755) != 0 && errno != EEXIST) return Fail(Errno("mkdir", walked, errno));
    Fd next(::openat(dir.fd, segs[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return Fail(Errorf("open {}: not a folder", walked));
      return Fail(Errno("open", walked, errno));
    }
    dir = std::move(next);
  }
  return std::pair<Fd, std::string>{std::move(dir), segs.back()};
}

Result<std::string> ReadNoFollow(const std::string& path) {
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
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

bool IsSSHShortURL(std::string_view s) {
  size_t colon = s.find(':');
  size_t slash = s.find('/');
  return colon != std::string_view::npos && slash != std::string_view::npos && colon < slash;
}

Result<RepoURL> ResolveTemplateURL(std::string_view ref) {
  std::string reference(ref);
  std::string git_ref = "main";
  size_t at = reference.rfind('@');
  size_t slash = reference.rfind('/');
  if (at != std::string::npos && (slash == std::string::npos || at > slash)) {
    git_ref = reference.substr(at + 1);
    reference.resize(at);
  }
  if (reference.starts_with('.') || reference.starts_with('/')) {
    std::string abs = QO_TRY(fs::Abs(reference));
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

std::string ApplyPatternReplace(std::string_view name, std::string_view pattern, std::string_view replacement) {
  size_t star = pattern.rfind('*');
  if (star == std::string_view::npos) return std::string(name == pattern ? replacement : name);
  std::string_view prefix = pattern.substr(0, star);
  std::string_view suffix = pattern.substr(star + 1);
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
  if (doc.is_null()) return c;
  QO_TRY(Want(doc.is_object(), "template.yaml", "a mapping"));
  c.name = QO_TRY(GetString(doc, "name", "name"));
  c.description = QO_TRY(GetString(doc, "description", "description"));
  c.version = QO_TRY(GetString(doc, "version", "version"));
  c.languages = QO_TRY(GetStrings(doc, "languages", "languages"));
  if (auto it = doc.find("values"); it != doc.end() && !it->is_null()) {
    QO_TRY(Want(it->is_object(), "values", "a mapping of strings"));
    for (const auto& [k, v] : it->items()) {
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

bool Cloner::ShouldInclude(std::string_view path) const {
  if (auto it = config_.files.find(std::string(path)); it != config_.files.end()) {
    return it->second.languages.empty() || Contains(it->second.languages, opts_.language);
  }
  std::vector<std::string> segs = Segments(path);
  for (const auto& seg : segs) {
    for (const auto& lang : config_.languages) {
      if (!seg.ends_with("-" + lang)) continue;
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
  if (auto it = config_.files.find(std::string(path)); it != config_.files.end() && !it->second.rename.empty()) {
    segs.back() = it->second.rename;
  }
  for (const auto& seg : segs) {
    if (!PlainName(seg)) {
      return Fail(Errorf("refusing template entry {}: it is renamed to {}, which is not a name in its folder",
                         gofmt::Quote(path), gofmt::Quote(seg)));
    }
  }
  return JoinSegments(segs);
}

struct Cloner::Entry {
  enum class Kind { kDir, kFile, kLink } kind;
  std::string target;   // relative to the target folder
  std::string content;  // file bytes, or the link's text
  mode_t mode = 0;
};

Result<std::vector<Cloner::Entry>> Cloner::PlanFiles(const std::string& template_dir) const {
  lib_template::ValueMap values;
  for (const auto& [k, v] : config_.values) values[k] = lib_template::Value(v);
  for (const auto& [k, v] : opts_.values) values[k] = lib_template::Value(v);
  lib_template::Value vars(lib_template::ValueMap{
      {"Language", lib_template::Value(opts_.language)},
      {"ProjectName", lib_template::Value(fs::Base(fs::Clean(opts_.target_dir)))},
      {"TemplateName", lib_template::Value(config_.name)},
      {"TemplateVersion", lib_template::Value(config_.version)},
      {"Values", lib_template::Value(std::move(values))},
  });

  std::vector<Entry> plan;
  std::set<std::string> links;
  // Depth first, each folder's entries in ascending name order.
  std::function<Status(const std::string&)> walk = [&](const std::string& rel_dir) -> Status {
    std::string dir = rel_dir.empty() ? template_dir : template_dir + "/" + rel_dir;
    std::vector<std::string> names;
    std::error_code ec;
    for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) return Fail(Errorf("read {}: {}", dir, ec.message()));
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
      std::string src = dir + "/" + name;
      struct stat st;
      if (::lstat(src.c_str(), &st) != 0) return Fail(Errno("lstat", rel, errno));
      if (!ShouldInclude(rel)) continue;
      std::string target = QO_TRY(ApplyRenames(rel));
      // Nothing may be written through a link the template makes.
      for (size_t slash = target.find('/'); slash != std::string::npos; slash = target.find('/', slash + 1)) {
        if (links.contains(target.substr(0, slash))) {
          return Fail(Errorf("refusing template entry {}: its path {} goes through the link {}", gofmt::Quote(rel),
                             gofmt::Quote(target), gofmt::Quote(target.substr(0, slash))));
        }
      }
      if (opts_.verbose) {
        if (S_ISDIR(st.st_mode)) {
          opts_.printer->PrintInfo(gofmt::Sprintf("Creating directory: %s", target));
        } else {
          opts_.printer->PrintInfo(gofmt::Sprintf("Processing file: %s \u2192 %s", rel, target));
        }
      }
      if (S_ISDIR(st.st_mode)) {
        plan.push_back({Entry::Kind::kDir, target, "", static_cast<mode_t>(st.st_mode & 07777)});
        QO_TRY(walk(rel));
      } else if (S_ISLNK(st.st_mode)) {
        std::error_code lec;
        std::string text = stdfs::read_symlink(src, lec).string();
        if (lec) return Fail(Errorf("readlink {}: {}", rel, lec.message()));
        std::string resolved = fs::Clean(fs::Join(fs::Dir(target), text));
        if (text.empty() || text.starts_with('/') || resolved == ".." || resolved.starts_with("../")) {
          return Fail(Errorf("refusing template entry {}: its link to {} leaves the project folder",
                             gofmt::Quote(rel), gofmt::Quote(text)));
        }
        links.insert(target);
        plan.push_back({Entry::Kind::kLink, target, text, 0});
      } else if (S_ISREG(st.st_mode)) {
        auto entry = config_.files.find(rel);
        bool render = entry != config_.files.end() ? entry->second.template_ : name.ends_with(kTemplateSuffix);
        std::string content = QO_TRY(ReadNoFollow(src));
        if (render) {
          if (target.ends_with(kTemplateSuffix)) target.resize(target.size() - kTemplateSuffix.size());
          lib_template::Template t(name);
          QO_TRY(chart::AddTextFunctions(t));
          if (auto parsed = t.Parse(content); !parsed) {
            return Fail(Wrapf(parsed.error(), "failed to parse template {}", "template/" + rel));
          }
          content = QO_TRY(t.ExecuteToString(vars));
        }
        plan.push_back({Entry::Kind::kFile, target, std::move(content), static_cast<mode_t>(st.st_mode & 0777)});
      } else {
        return Fail(Errorf("refusing template entry {}: it is not a file, folder or link", gofmt::Quote(rel)));
      }
    }
    return Ok();
  };
  QO_TRY(walk(""));
  return plan;
}

Status Cloner::WriteEntries(const std::vector<Entry>& entries) const {
  Fd root(::open(opts_.target_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) return Fail(Errno("open", opts_.target_dir, errno));
  for (const auto& e : entries) {
    auto [dir, name] = QO_TRY(OpenParent(root.fd, e.target));
    switch (e.kind) {
      case Entry::Kind::kDir: {
        if (::mkdirat(dir.fd, name.c_str(), e.mode) != 0) {
          struct stat st;
          if (errno != EEXIST || ::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
              !S_ISDIR(st.st_mode)) {
            return Fail(Errno("mkdir", e.target, errno == 0 ? EEXIST : errno));
          }
        }
        break;
      }
      case Entry::Kind::kLink:
        if (::symlinkat(e.content.c_str(), dir.fd, name.c_str()) != 0) return Fail(Errno("symlink", e.target, errno));
        break;
      case Entry::Kind::kFile: {
        Fd f(::openat(dir.fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, e.mode));
        if (f.fd < 0) return Fail(Errno("open", e.target, errno));
        std::string_view rest = e.content;
        while (!rest.empty()) {
          ssize_t n = ::write(f.fd, rest.data(), rest.size());
          if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(Errno("write", e.target, errno));
          }
          rest.remove_prefix(static_cast<size_t>(n));
        }
        if (::close(std::exchange(f.fd, -1)) != 0) return Fail(Errno("close", e.target, errno));
        break;
      }
    }
  }
  return Ok();
}

Result<git::Reference> Cloner::CloneAndTransform(const ctx::Ctx& ctx) {
  // The clone lives in a private folder removed on every return.
  fs::FsPtr osfs = fs::NewOsFs();
  std::string tmp_base = QO_TRY(fs::UserTempDir());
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
  auto head = opts_.git->CloneRepository(ctx, clone_dir, *opts_.auth, clone);
  if (!head) {
    if (opts_.repo.URL.starts_with("file://")) return Fail(Wrap(head.error(), "failed to clone repository"));
    return Fail(Wrap(head.error(), "failed to clone repository (without a network, --template also takes the path "
                                   "of a template's local copy)"));
  }

  auto text = ReadNoFollow(clone_dir + "/template.yaml");
  if (!text) return Fail(Wrap(Wrap(text.error(), "template.yaml not found"), "failed to load template config"));
  auto config = ParseTemplateConfig(*text);
  if (!config) return Fail(Wrap(config.error(), "failed to load template config"));
  config_ = std::move(*config);

  if (!Contains(config_.languages, opts_.language)) {
    return Fail(Errorf("language {} not supported by template {}", opts_.language, config_.name));
  }

  std::string template_dir = clone_dir + "/template";
  struct stat st;
  if (::lstat(template_dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return Fail("template directory not found in repository");
    return Fail(Wrap(Errno("lstat", "template", errno), "failed to check template directory"));
  }
  if (!S_ISDIR(st.st_mode)) return Fail("template directory not found in repository");

  if (opts_.verbose) opts_.printer->PrintInfo(gofmt::Sprintf("Processing template for language: %s", opts_.language));
  // Every entry is read, renamed, checked and rendered before the first
  // write, so a refused template leaves nothing.
  auto plan = PlanFiles(template_dir);
  if (!plan) return Fail(Wrap(plan.error(), "failed to process template files"));

  std::error_code ec;
  stdfs::create_directories(opts_.target_dir, ec);
  if (ec) {
    return Fail(Wrap(Errorf("mkdir {}: {}", opts_.target_dir, ec.message()), "failed to create target directory"));
  }
  if (Status st2 = WriteEntries(*plan); !st2) return Fail(Wrap(st2.error(), "failed to process template files"));
  return *head;
}

}  // namespace qo::cmd::project::initialize::wizard::template_
