/*
 * Turns the command tree into Markdown, one page per visible command plus an index that imports
 * them. DocsCmd::Run expands the tree, then Traverse hands each node to a callback that derives
 * everything from the command's full path: the file name, the import name and the import line. The
 * callback collects these in an IndexInput, which is sorted and rendered last. The first page that
 * can't be written stops further writing, and the index is then left untouched; pages written
 * before it stay.
 */
#include "cmd/qo/docs.h"

#include <algorithm>
#include <functional>

#include "internal/version/build.h"
#include "lib/fs/fs.h"


namespace qo::cmd {

namespace {

// Entries must be lower case, because ImportNameOf lower-cases a word before it looks it up.
constexpr const char* kAcronyms[] = {"api", "aws", "cli", "crd", "css", "dns", "gcp", "gcs", "html", "http", "https",
                                     "id", "ip", "json", "jwt", "kcl", "oci", "oidc", "sql", "ssh", "tls", "ui",
                                     "uri", "url", "uuid", "xml", "xrd", "xrc", "yaml"};

// Pre-order, children in declaration order, hidden commands skipped with
// everything below them.
void Traverse(const qo::cli::Node& node, const std::function<void(const qo::cli::Node&)>& fn) {
  fn(node);
  for (const auto& c : node.children) {
    if (c->hidden) continue;
    Traverse(*c, fn);
  }
}

// The root has an empty path and yields the bare program name, without a trailing space that
// FileName would turn into an underscore.
std::string FullPath(const qo::cli::Node& node, std::string_view program) {
  std::string p = node.PlainPath();
  return p.empty() ? std::string(program) : std::string(program) + " " + p;
}

// Replaces spaces only, so "qo api-key" becomes "qo_api-key.md". The index imports pages by this
// same name.
std::string FileName(const std::string& full_path) {
  std::string f = full_path;
  std::replace(f.begin(), f.end(), ' ', '_');
  return f + ".md";
}

// Strips leading spaces from the summary so that exactly one space follows the program name.
std::string Usage(const qo::cli::Node& node, std::string_view program) {
  std::string summary = node.Summary();
  size_t start = summary.find_first_not_of(' ');
  summary = start == std::string::npos ? "" : summary.substr(start);
  return summary.empty() ? std::string(program) : std::string(program) + " " + summary;
}

// A failed write reported under the page's own path: the page is written
// through a temporary file beside it, whose name means nothing to the user.
Error ForPage(const Error& err, std::string_view page) {
  // An error without path details keeps its message behind the page's name. One with an errno is
  // rebuilt with the same operation and errno but the page's path; with errno 0 the stored text
  // takes the errno's place.
  const auto* info = As<fs::PathErrorInfo>(err);
  if (info == nullptr) return Errorf("write {}: {}", page, err.Message());
  if (info->errnum != 0) return fs::PathError(info->op, page, info->errnum);
  return Errorf("{} {}: {}", info->op, page, info->text);
}

Status WritePage(fs::Fs& os, const std::string& path, std::string_view text) {
  if (auto st = fs::WriteFileAtomic(os, path, text, 0644); !st) return Fail(ForPage(st.error(), path));
  return Ok();
}

}  // namespace

void DocsCmd::Describe(qo::cli::Schema<DocsCmd>& s) {
  s.Flag(&DocsCmd::output_dir, "output-dir")
      .Predictor(std::string(qo::cli::kPredictDirs))
      .Help("Root path of the docs repository");
}

// The pages are rendered from code; nothing to prepare.
Status DocsCmd::AfterApply() { return Ok(); }

std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '<') {
      out += "&lt;";
    } else {
      out += c;
    }
  }
  return out;
}

// Example: "qo api-key" splits into "qo", "api" and "key" and gives "QoAPIKey". Separators vanish,
// so names that differ only in them would collide.
std::string ImportNameOf(std::string_view path) {
  std::string out, word;
  auto flush = [&] {
    // Skips the empty word between two adjacent separators; word[0] below needs at least one
    // character.
    if (word.empty()) return;
    std::string lower = word;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (std::find(std::begin(kAcronyms), std::end(kAcronyms), lower) != std::end(kAcronyms)) {
      std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::toupper(c); });
    } else {
      word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    }
    out += word;
    word.clear();
  };
  for (char c : path) {
    if (c == ' ' || c == '-' || c == '_') {
      flush();
    } else {
      word += c;
    }
  }
  // The last word has no separator behind it to trigger the flush.
  flush();
  return out;
}

// The help and detail texts are each followed by a blank line even when empty. The tables for
// arguments and flags appear only if there are rows. Flags are not filtered, so a hidden flag of a
// visible command is listed.
std::string RenderDocsPage(const qo::cli::Node& node, std::string_view program) {
  std::string out = "---\nmdx:\n  format: md\n---\n\n";
  out += HtmlEscape(node.help) + "\n\n";
  out += HtmlEscape(node.Detail()) + "\n\n";
  out += "#### Usage\n\n`" + Usage(node, program) + "`\n";
  if (!node.positionals.empty()) {
    out += "\n#### Arguments\n\n| Argument | Description |\n| --- | --- |\n";
    for (const auto& p : node.positionals) {
      out += "| `<" + p->name + ">` | " + (p->required ? "" : "**Optional** ") + HtmlEscape(p->help) + " |\n";
    }
  }
  if (!node.flags.empty()) {
    out += "\n#### Flags\n\n| Flag | Short Form | Description |\n| --- | --- | --- |\n";
    for (const auto& f : node.flags) {
      std::string short_form = f->short_name ? std::string("`-") + f->short_name + "`" : "";
      out += "| `--" + f->name + "` | " + short_form + " | " + (f->required ? "**Required** " : "") +
             HtmlEscape(f->help) + " |\n";
    }
  }
  return out;
}

std::string RenderDocsIndex(const IndexInput& input) {
  std::string out = "---\ntitle: CLI Reference\nsidebar_position: 3\n---\n\n";
  out += "This documentation is for the `qo` CLI " + input.Version + ".\n\n";
  out += "To install the latest version of `qo`, run:\n\n";
  out += "```shell\ncurl -sL \"https://cli.morvane.io/install.sh\" | sh\n```\n\n";
  for (const auto& n : input.Nodes) out += n.ImportStr + "\n";
  // A second pass, since the imports have to stand together above the sections that use them.
  for (const auto& n : input.Nodes) out += "\n## " + n.Cmd + "\n\n<" + n.ImportName + " />\n";
  return out;
}

Status DocsCmd::Run(qo::cli::Context& ctx) const {
  const std::string& program = ctx.parser().options().name;
  qo::cli::Node& root = ctx.parser().Model();
  // Traverse reads the children directly, so the tree must be expanded before the walk.
  QO_TRY(root.ExpandAll());
  auto os = fs::NewOsFs();
  std::string pages = fs::Join({output_dir, "static", "cli"});
  std::optional<Error> failure;
  IndexInput index{std::string(version::Version()), {}};
  Traverse(root, [&](const qo::cli::Node& node) {
    // Traverse can't be stopped from the callback; after a failure the remaining nodes are visited
    // but do nothing.
    if (failure) return;
    std::string full = FullPath(node, program);
    std::string name = FileName(full);
    if (auto st = WritePage(*os, fs::Join(pages, name), RenderDocsPage(node, program)); !st) {
      failure = st.error();
      return;
    }
    std::string import_name = ImportNameOf(full);
    index.Nodes.push_back({full, import_name, fmt::format("import {} from '/cli/{}';", import_name, name)});
  });
  if (failure) return Fail(*failure);
  // The walk follows declaration order, so the sort makes the index independent of how commands
  // are declared.
  std::sort(index.Nodes.begin(), index.Nodes.end(),
            [](const DocsNode& a, const DocsNode& b) { return a.Cmd < b.Cmd; });
  return WritePage(*os, fs::Join({output_dir, "docs", "reference", "cli-reference.md"}), RenderDocsIndex(index));
}

}  // namespace qo::cmd
