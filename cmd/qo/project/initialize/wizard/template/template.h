// Project templates: git repositories whose `template` folder becomes a new
// project.
//
//   auto repo = QO_TRY(template_::ResolveTemplateURL("./my-template@dev"));
//   template_::Cloner cloner({.repo = repo, .target_dir = "/work/demo", .language = "kcl",
//                             .test_language = "kcl", .git = git_cloner, .auth = auth,
//                             .printer = &printer});
//   git::Reference head = QO_TRY(cloner.CloneAndTransform(ctx));
//
// A template repository holds "template.yaml" at its root:
//
//   name: storage
//   version: v1
//   languages: [go, kcl]                 # the languages the template offers
//   values: {region: us-east-1}          # defaults of .Values
//   files:
//     README.md.template: {template: true, rename: README.md}
//     functions/only-python.py: {languages: [python]}
//   rename:
//     directories: [{pattern: "fn-*", replacement: "compose-*"}]
//     files: [{pattern: "*.tmpl", replacement: "*.yaml", languages: [go]}]
//
// and a folder `template`. Entries of that folder whose path has a segment
// ending in "-LANGUAGE" (for one of `languages`) are written only for that
// language (for the test language below "tests"); files ending in
// ".template" are rendered as Go text templates with the variables
// Language, ProjectName, TemplateName, TemplateVersion and Values; every
// other file is copied.
//
// A template is untrusted input. Every entry is planned before anything is
// written, and refused, naming the entry, when: a rename gives a name that
// is not a plain name in its folder (empty, ".", "..", or holding "/");
// two entries are written to one path, or one is written below a planned
// file or link; a symbolic link's text is absolute, or leads out of the
// project folder once resolved as the kernel would through the folders and
// links the template makes (or goes round a loop of links); a template is
// over 64 MiB or does not parse; a link or folder of the clone stands where
// the template folder or template.yaml should be. Then nothing is written.
// Plain files are copied a piece at a time, whatever their size; a
// rendered file over 64 MiB fails the run. When writing fails, what the
// run wrote is removed again, with the target folder when the run made it.
// Writing never follows a symbolic link.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/qoterm/printer.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/git/git.h"

namespace qo::lib_template {
class Template;
class Value;
}  // namespace qo::lib_template

namespace qo::cmd::project::initialize::wizard::template_ {

// Where bare template names and owner/name pairs are found.
inline constexpr std::string_view kGitHost = "https://github.com";
inline constexpr std::string_view kTemplateOrganization = "morvane";
// The template of `qo project init --scratch` and of the wizard's
// "Start from scratch".
inline constexpr std::string_view kScratchTemplate = "https://github.com/morvane/project-template-scratch.git";

// A template repository and the ref to clone: a branch, a tag, a commit or
// "HEAD" (the repository's own HEAD).
struct RepoURL {
  std::string URL;
  std::string Ref;
  bool operator==(const RepoURL&) const = default;
};

// The repository and ref of a template reference as the user wrote it:
//   "aws-bucket"            -> https://github.com/morvane/aws-bucket.git @ main
//   "owner/name@v1"         -> https://github.com/owner/name.git @ v1
//   "./tpl", "/srv/tpl"     -> file:// of the absolute path @ HEAD ("./tpl@dev" @ dev)
//   "https://h/r.git@v2", "git@host:org/r.git"  -> unchanged, @ v2 / @ main
// Fails only when a local path cannot be made absolute.
Result<RepoURL> ResolveTemplateURL(std::string_view ref);

// Whether `s` is an SSH short address ("git@host:org/repo"): it holds a ':'
// and a '/', and the first ':' comes before the first '/'.
bool IsSSHShortURL(std::string_view s);

// The rename of one name by a pattern with at most one meaningful "*" (the
// last one): "fn-*" -> "compose-*" turns "fn-kcl" into "compose-kcl"; a
// pattern without "*" renames only the name equal to it. A name that does
// not match comes back unchanged.
std::string ApplyPatternReplace(std::string_view name, std::string_view pattern, std::string_view replacement);

// "template.yaml".
struct RenameRule {
  std::string pattern;
  std::string replacement;
  std::vector<std::string> languages;
};
struct FileConfig {
  std::vector<std::string> languages;
  bool template_ = false;
  bool required = false;
  std::string rename;
};
struct TemplateConfig {
  std::string name;
  std::string description;
  std::string version;
  std::vector<std::string> languages;
  std::map<std::string, FileConfig> files;
  std::map<std::string, std::string> values;
  std::vector<RenameRule> rename_directories;
  std::vector<RenameRule> rename_files;
};

// Decodes "template.yaml"; keys it does not define are ignored, a value of
// the wrong type fails.
Result<TemplateConfig> ParseTemplateConfig(std::string_view text);

struct ClonerOptions {
  RepoURL repo;
  // The project folder (created when missing).
  std::string target_dir;
  std::string language;
  std::string test_language;
  // Prints what is cloned and written.
  bool verbose = false;
  // --values: overlays the template's values.
  std::map<std::string, std::string> values;
  const git::Cloner* git = nullptr;
  const git::AuthProvider* auth = nullptr;
  qoterm::Printer* printer = nullptr;
};

class Cloner {
 public:
  // One planned entry of the template folder.
  struct Entry;

  explicit Cloner(ClonerOptions opts) : opts_(std::move(opts)) {}

  // Clones the repository into a private temporary folder (removed before
  // returning), checks the language against the template's languages and
  // writes the template folder into the target folder. Returns the
  // reference the clone's HEAD resolves to.
  //
  // Errors: "failed to clone repository: ...", "failed to load template
  // config: ..." ("template.yaml not found: ..."), "language %s not
  // supported by template %s", "failed to create target directory: ...",
  // "failed to check template directory: ...", "template directory not
  // found in repository", "failed to process template files: ..." (with
  // "failed to parse template %s: ..." and the refusals of hostile entries).
  Result<git::Reference> CloneAndTransform(const ctx::Ctx& ctx);

  // For tests: whether the path (relative to the template folder) is
  // written, and the path it is written to. Use after the configuration is
  // set with SetConfig.
  void SetConfig(TemplateConfig config) { config_ = std::move(config); }
  bool ShouldInclude(std::string_view path) const;
  Result<std::string> ApplyRenames(std::string_view path) const;

 private:
  Result<std::vector<Entry>> PlanFiles(const std::string& template_dir) const;
  Result<std::unique_ptr<lib_template::Template>> ParseTemplate(const Entry& e) const;
  lib_template::Value TemplateVariables() const;
  // Writes the entries in order; every path made goes to `created`
  // (folders ending in "/"), also when a later write fails.
  Status WriteEntries(const std::vector<Entry>& entries, std::vector<std::string>& created) const;
  Status WriteFile(int dir, const std::string& name, const Entry& e, const lib_template::Value& vars,
                   bool& made) const;
  // Removes the paths WriteEntries made, last first.
  void RemoveWritten(const std::vector<std::string>& created) const;
  std::string ApplyRules(std::string_view segment, const std::vector<RenameRule>& rules) const;
  bool RuleApplies(const RenameRule& rule) const;

  ClonerOptions opts_;
  TemplateConfig config_;
};

}  // namespace qo::cmd::project::initialize::wizard::template_
