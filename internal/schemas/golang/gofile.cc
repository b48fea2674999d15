#include "internal/schemas/golang/gofile.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/schemas/golang/names.h"
#include "internal/schemas/golang/passes.h"
#include "internal/version/build.h"
#include "lib/gofmt/quote.h"

namespace qo::schemas::golang {

size_t DisplayWidth(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

namespace {

void AppendImport(std::string& out, const Import& imp) {
  out += '\t';
  if (!imp.name.empty()) {
    out += imp.name;
    out += ' ';
  }
  gofmt::AppendQuote(out, imp.path);
  out += '\n';
}

std::vector<Import> SortedImports(std::vector<Import> group) {
  std::stable_sort(group.begin(), group.end(), [](const Import& a, const Import& b) {
    if (a.path != b.path) return a.path < b.path;
    return a.name < b.name;
  });
  group.erase(std::unique(group.begin(), group.end()), group.end());
  return group;
}

// Appends the body with the columns of each run of code lines aligned.
void AppendBody(std::string& out, const std::vector<Line>& body) {
  // Terminated cells of a line: every cell but the last of a code line.
  auto terminated = [&](size_t i) -> size_t {
    const Line& l = body[i];
    return l.comment || l.cells.empty() ? 0 : l.cells.size() - 1;
  };
  // widths[i][c]: the width that column c of line i is padded to.
  std::vector<std::vector<size_t>> widths(body.size());
  for (size_t i = 0; i < body.size(); i++) widths[i].resize(terminated(i), 0);
  size_t max_cols = 0;
  for (size_t i = 0; i < body.size(); i++) max_cols = std::max(max_cols, terminated(i));
  for (size_t c = 0; c < max_cols; c++) {
    size_t i = 0;
    while (i < body.size()) {
      if (terminated(i) <= c) {
        i++;
        continue;
      }
      size_t start = i, width = 0;
      for (; i < body.size() && terminated(i) > c; i++) width = std::max(width, DisplayWidth(body[i].cells[c]));
      for (size_t j = start; j < i; j++) widths[j][c] = width;
    }
  }
  for (size_t i = 0; i < body.size(); i++) {
    const Line& l = body[i];
    if (l.cells.empty()) {
      out += '\n';
      continue;
    }
    out.append(static_cast<size_t>(l.indent), '\t');
    for (size_t c = 0; c < l.cells.size(); c++) {
      out += l.cells[c];
      if (c + 1 < l.cells.size()) out.append(widths[i][c] - DisplayWidth(l.cells[c]) + 1, ' ');
    }
    out += '\n';
  }
}

// ---------------------------------------------------------------------------
// Tokens of generated code.

enum class Tok { kIdent, kDot, kOther };

struct Token {
  Tok kind;
  size_t begin, end;
};

bool IdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c & 0x80) != 0; }
bool IdentPart(char c) { return IdentStart(c) || (c >= '0' && c <= '9'); }

std::vector<Token> Tokenize(std::string_view s) {
  std::vector<Token> toks;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    size_t start = i;
    if (c == ' ' || c == '\t' || c == '\n') {
      i++;
      continue;
    }
    if (IdentStart(c)) {
      while (i < s.size() && IdentPart(s[i])) i++;
      toks.push_back({Tok::kIdent, start, i});
    } else if (c >= '0' && c <= '9') {
      while (i < s.size() && (IdentPart(s[i]) || s[i] == '.')) i++;
      toks.push_back({Tok::kOther, start, i});
    } else if (c == '"' || c == '\'') {
      for (i++; i < s.size() && s[i] != c; i++) {
        if (s[i] == '\\') i++;
      }
      i = std::min(i + 1, s.size());
      toks.push_back({Tok::kOther, start, i});
    } else if (c == '`') {
      size_t close = s.find('`', i + 1);
      i = close == std::string_view::npos ? s.size() : close + 1;
      toks.push_back({Tok::kOther, start, i});
    } else if (s.substr(i, 2) == "//") {
      size_t nl = s.find('\n', i);
      i = nl == std::string_view::npos ? s.size() : nl;
    } else if (s.substr(i, 2) == "/*") {
      size_t close = s.find("*/", i + 2);
      i = close == std::string_view::npos ? s.size() : close + 2;
    } else {
      i++;
      toks.push_back({c == '.' ? Tok::kDot : Tok::kOther, start, i});
    }
  }
  return toks;
}

// Calls `visit(alias, selected)` for each qualified name alias.Name of the
// code (not a field selection x.alias.Name) and replaces it by what
// `visit` returns.
template <typename Visit>
std::string RewriteQualified(std::string_view s, const Visit& visit) {
  if (s.find('.') == std::string_view::npos) return std::string(s);
  std::vector<Token> toks = Tokenize(s);
  std::string out;
  size_t copied = 0;
  for (size_t k = 0; k + 2 < toks.size(); k++) {
    if (toks[k].kind != Tok::kIdent || toks[k + 1].kind != Tok::kDot || toks[k + 2].kind != Tok::kIdent) continue;
    if (k > 0 && toks[k - 1].kind == Tok::kDot) continue;
    std::string_view alias = s.substr(toks[k].begin, toks[k].end - toks[k].begin);
    std::string_view name = s.substr(toks[k + 2].begin, toks[k + 2].end - toks[k + 2].begin);
    std::optional<std::string> replacement = visit(alias, name);
    if (!replacement) continue;
    out.append(s.substr(copied, toks[k].begin - copied));
    out += *replacement;
    copied = toks[k + 2].end;
    k += 2;
  }
  if (copied == 0) return std::string(s);
  out.append(s.substr(copied));
  return out;
}

template <typename Fn>
void ForEachCodeCell(File& file, const Fn& fn) {
  for (Line& l : file.body) {
    if (l.comment) continue;
    for (std::string& cell : l.cells) fn(cell);
  }
}

// The aliases of the shared packages with their import paths.
const std::map<std::string, std::string, std::less<>>& SharedAliases() {
  static const auto* m = new std::map<std::string, std::string, std::less<>>{
      {"metacorev1", "dev.morvane.io/models/io/k8s/core/meta/v1"},
      {"metav1", "dev.morvane.io/models/io/k8s/meta/v1"},
      {"corev1", "dev.morvane.io/models/io/k8s/core/v1"},
      {"resourcev1", "dev.morvane.io/models/io/k8s/resource/v1"},
      {"runtimev1", "dev.morvane.io/models/io/k8s/runtime/v1"},
      {"intstrv1", "dev.morvane.io/models/io/k8s/util/v1"},
      {"autoscalingv1", "dev.morvane.io/models/io/k8s/autoscaling/v1"},
  };
  return *m;
}

// ---------------------------------------------------------------------------
// Doc comments.

std::string_view Trim(std::string_view s) {
  const std::string_view ws = " \t\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool IsUpperStart(std::string_view s) { return !s.empty() && s[0] >= 'A' && s[0] <= 'Z'; }

// Whether line `off` of `all` is a heading in the old style, which gofmt
// rewrites as "# Heading": a one-line paragraph between blank lines,
// followed by more text, starting with an upper-case letter and ending in
// a letter or digit, without other punctuation than "(),", "'s" and "."
// inside a word.
bool IsOldHeading(const std::vector<std::string>& all, size_t off) {
  if (off == 0 || !all[off - 1].empty() || off + 2 >= all.size() || !all[off + 1].empty()) return false;
  std::string_view line = all[off];
  if (!IsUpperStart(line)) return false;
  char last = line.back();
  bool alnum_end = (last >= 'a' && last <= 'z') || (last >= 'A' && last <= 'Z') || (last >= '0' && last <= '9');
  if (!alnum_end) return false;
  if (line.find_first_of(";:!?+*/=[]{}_^&~%#@<\">\\") != std::string_view::npos) return false;
  for (unsigned char c : line) {
    if (c >= 0x80) return false;  // keep to what is sure to read as plain text
  }
  for (size_t p = line.find('\''); p != std::string_view::npos; p = line.find('\'', p + 1)) {
    std::string_view rest = line.substr(p + 1);
    if (rest != "s" && !rest.starts_with("s ")) return false;
  }
  for (size_t p = line.find('.'); p != std::string_view::npos; p = line.find('.', p + 1)) {
    std::string_view rest = line.substr(p + 1);
    if (rest.empty() || rest[0] == ' ') return false;
  }
  return true;
}

}  // namespace

std::vector<Line> DocComment(int indent, std::string_view lead, std::string_view description) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= description.size()) {
    size_t nl = description.find('\n', start);
    if (nl == std::string_view::npos) nl = description.size();
    std::string line(Trim(description.substr(start, nl - start)));
    // Go source holds no NUL and no byte-order mark past its start, and
    // its comments drop carriage returns.
    std::erase(line, '\r');
    std::erase(line, '\0');
    for (size_t bom = line.find("\xEF\xBB\xBF"); bom != std::string::npos; bom = line.find("\xEF\xBB\xBF", bom)) {
      line.erase(bom, 3);
    }
    line = std::string(Trim(line));
    if (!line.empty() || (!lines.empty() && !lines.back().empty())) lines.push_back(std::move(line));
    start = nl + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::vector<Line> out;
  if (lines.empty()) return out;
  lines[0] = std::string(lead) + " " + lines[0];
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].empty()) {
      out.push_back(Line::Comment(indent, "//"));
    } else if (IsOldHeading(lines, i)) {
      out.push_back(Line::Comment(indent, "// # " + lines[i]));
    } else {
      out.push_back(Line::Comment(indent, "// " + lines[i]));
    }
  }
  return out;
}

std::string Print(const File& file) {
  std::string out;
  out += fmt::format("// Package {} contains generated models.\n//\n", file.package);
  out += fmt::format("// Code generated by qo-cli version {} DO NOT EDIT.\n", version::Version());
  out += fmt::format("package {}\n\nimport (\n", file.package);
  for (const Import& imp : SortedImports(file.std_imports)) AppendImport(out, imp);
  if (!file.std_imports.empty() && !file.imports.empty()) out += '\n';
  for (const Import& imp : SortedImports(file.imports)) AppendImport(out, imp);
  out += ")\n";
  if (!file.body.empty()) out += '\n';
  AppendBody(out, file.body);
  return out;
}

Status FixMissingImports(File& file) {
  if (!IsGoIdentifier(file.package) || file.package == "_") {
    return Fail(Wrap(New(fmt::format("invalid package name {}", gofmt::Quote(file.package))), "parsing failed"));
  }
  std::set<std::string, std::less<>> used;
  const auto& aliases = SharedAliases();
  ForEachCodeCell(file, [&](std::string& cell) {
    if (cell.find("v1.") == std::string::npos) return;  // every shared alias ends in "v1"
    RewriteQualified(cell, [&](std::string_view alias, std::string_view) -> std::optional<std::string> {
      if (aliases.contains(alias)) used.emplace(alias);
      return std::nullopt;
    });
  });
  for (const auto& alias : used) {
    Import imp{alias, aliases.find(alias)->second};
    if (std::find(file.imports.begin(), file.imports.end(), imp) == file.imports.end()) file.imports.push_back(imp);
  }
  return Ok();
}

void FixK8sTypeNames(File& file) {
  static const std::unordered_map<std::string_view, std::string_view> renames = {
      {"IoK8SApimachineryPkgApisMetaV1Time", "Time"},
      {"IoK8SApimachineryPkgApisMetaV1MicroTime", "MicroTime"},
      {"IoK8SApimachineryPkgUtilIntstrIntOrString0", "Int"},
      {"FromIoK8SApimachineryPkgUtilIntstrIntOrString0", "FromInt"},
      {"AsIoK8SApimachineryPkgUtilIntstrIntOrString0", "AsInt"},
      {"MergeIoK8SApimachineryPkgUtilIntstrIntOrString0", "MergeInt"},
      {"IoK8SApimachineryPkgUtilIntstrIntOrString1", "String"},
      {"FromIoK8SApimachineryPkgUtilIntstrIntOrString1", "FromString"},
      {"AsIoK8SApimachineryPkgUtilIntstrIntOrString1", "AsString"},
      {"MergeIoK8SApimachineryPkgUtilIntstrIntOrString1", "MergeString"},
      // The emitter names the forms of a union <Type><i> after the type as
      // it is given (IntOrString, not the long form above), so the helpers
      // of the int-or-string package come out under these names.
      {"IntOrString0", "Int"},
      {"FromIntOrString0", "FromInt"},
      {"AsIntOrString0", "AsInt"},
      {"MergeIntOrString0", "MergeInt"},
      {"IntOrString1", "String"},
      {"FromIntOrString1", "FromString"},
      {"AsIntOrString1", "AsString"},
      {"MergeIntOrString1", "MergeString"},
  };
  ForEachCodeCell(file, [&](std::string& cell) {
    std::vector<Token> toks = Tokenize(cell);
    std::string out;
    size_t copied = 0;
    for (const Token& t : toks) {
      if (t.kind != Tok::kIdent) continue;
      auto it = renames.find(std::string_view(cell).substr(t.begin, t.end - t.begin));
      if (it == renames.end()) continue;
      out.append(cell, copied, t.begin - copied);
      out += it->second;
      copied = t.end;
    }
    if (copied == 0) return;
    out.append(cell, copied);
    cell = std::move(out);
  });
}

void RemoveSelfImports(File& file, std::string_view prefix) {
  const SharedPrefix* row = nullptr;
  for (const auto& p : SharedPrefixes()) {
    if (p.prefix == prefix) row = &p;
  }
  if (row == nullptr) return;
  std::erase_if(file.imports, [&](const Import& imp) {
    return imp.path == row->path && (imp.name.empty() || imp.name == row->alias);
  });
  ForEachCodeCell(file, [&](std::string& cell) {
    if (cell.find(row->alias) == std::string::npos) return;
    cell = RewriteQualified(cell, [&](std::string_view alias, std::string_view name) -> std::optional<std::string> {
      if (alias != row->alias) return std::nullopt;
      return std::string(name);
    });
  });
}

}  // namespace qo::schemas::golang
