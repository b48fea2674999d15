#include "lib/cli/complete.h"

#include <algorithm>
#include <cstdlib>

#include "lib/fs/stream.h"

namespace qo::cli {

namespace {

const Param* FindFlag(const Node* node, std::string_view name) {
  for (const Node* n = node; n; n = n->parent) {
    for (const auto& f : n->flags) {
      if (f->name == name) return f.get();
      for (const auto& a : f->aliases) {
        if (a == name) return f.get();
      }
    }
  }
  return nullptr;
}

const Param* FindShort(const Node* node, char c) {
  for (const Node* n = node; n; n = n->parent) {
    for (const auto& f : n->flags) {
      if (f->short_name == c) return f.get();
    }
  }
  return nullptr;
}

bool TakesValue(const Param* f) { return !f->value->IsBool() && !f->value->IsCounter(); }

const Node* FindChild(const Node* node, std::string_view word) {
  for (const auto& c : node->children) {
    if (c->type != NodeType::kCommand) continue;
    if (c->name == word) return c.get();
    for (const auto& a : c->aliases) {
      if (a == word) return c.get();
    }
  }
  return nullptr;
}

const Node* ArgumentChild(const Node* node) {
  for (const auto& c : node->children) {
    if (c->type == NodeType::kArgument) return c.get();
  }
  return nullptr;
}

std::string Quote(std::string_view s) {
  bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+';
  });
  if (plain) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

void Completion::Register(std::string name, Predictor predictor) {
  predictors_[std::move(name)] = std::move(predictor);
}

std::vector<std::string> SplitLine(std::string_view line) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < line.size()) {
        cur += line[++i];
      } else {
        cur += c;
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      cur += line[++i];
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(cur));
      cur.clear();
      in_word = false;
    } else {
      cur += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(cur));
  return words;
}

std::vector<std::string> Completion::Complete(const Node& root, std::string_view line) const {
  CompletionArgs args;
  args.all = SplitLine(line);
  bool ends_with_space = !line.empty() && (line.back() == ' ' || line.back() == '\t');
  args.completed = args.all;
  if (!ends_with_space && !args.completed.empty()) {
    args.last = args.completed.back();
    args.completed.pop_back();
  }
  if (!args.completed.empty()) args.last_completed = args.completed.back();

  const Node* node = &root;
  size_t pos_index = 0;
  const Param* expecting = nullptr;
  bool flags_ok = true;
  for (size_t i = 1; i < args.completed.size(); ++i) {
    const std::string& w = args.completed[i];
    if (expecting) {
      expecting = nullptr;
      continue;
    }
    if (flags_ok && w == "--") {
      flags_ok = false;
      continue;
    }
    if (flags_ok && w.size() > 2 && w.starts_with("--")) {
      std::string name = w.substr(2);
      bool has_value = name.find('=') != std::string::npos;
      name = name.substr(0, name.find('='));
      const Param* f = FindFlag(node, name);
      if (f && TakesValue(f) && !has_value) expecting = f;
      continue;
    }
    if (flags_ok && w.size() > 1 && w[0] == '-') {
      for (size_t j = 1; j < w.size(); ++j) {
        const Param* f = FindShort(node, w[j]);
        if (f && TakesValue(f)) {
          if (j + 1 == w.size()) expecting = f;
          break;
        }
      }
      continue;
    }
    if (pos_index < node->positionals.size()) {
      if (!node->positionals[pos_index]->value->IsList()) ++pos_index;
      continue;
    }
    if (const Node* c = FindChild(node, w)) {
      node = c;
      pos_index = 0;
      continue;
    }
    if (const Node* a = ArgumentChild(node)) {
      node = a;
      pos_index = 0;
    }
  }

  std::vector<std::string> out;
  auto values_of = [&](const Param& p, const std::string& prefix) {
    for (const auto& e : p.enum_values) out.push_back(prefix + e);
    if (!p.predictor.empty()) {
      auto it = predictors_.find(p.predictor);
      if (it != predictors_.end()) {
        for (auto& c : it->second(args)) out.push_back(prefix + c);
      }
    }
  };
  if (expecting) {
    values_of(*expecting, "");
  } else if (flags_ok && args.last.starts_with("--") && args.last.find('=') != std::string::npos) {
    std::string name = args.last.substr(2, args.last.find('=') - 2);
    if (const Param* f = FindFlag(node, name); f && TakesValue(f)) values_of(*f, "--" + name + "=");
  } else if (flags_ok && args.last.starts_with("-")) {
    for (const Node* n = node; n; n = n->parent) {
      for (const auto& f : n->flags) {
        if (f->hidden) continue;
        out.push_back("--" + f->name);
        if (f->short_name && args.last.size() <= 2) out.push_back(std::string("-") + f->short_name);
      }
    }
  } else {
    for (const auto& c : node->children) {
      if (c->hidden) continue;
      if (c->type == NodeType::kCommand) {
        out.push_back(c->name);
      } else if (c->argument) {
        values_of(*c->argument, "");
      }
    }
    if (pos_index < node->positionals.size()) values_of(*node->positionals[pos_index], "");
  }
  std::vector<std::string> kept;
  for (auto& c : out) {
    if (c.starts_with(args.last) && std::find(kept.begin(), kept.end(), c) == kept.end()) kept.push_back(c);
  }
  return kept;
}

bool Completion::Answer(const Node& root,
                        const std::function<std::optional<std::string>(const std::string&)>& getenv,
                        std::FILE* out) const {
  auto line = getenv("COMP_LINE");
  if (!line) return false;
  std::string text = *line;
  if (auto point = getenv("COMP_POINT")) {
    char* end = nullptr;
    long p = std::strtol(point->c_str(), &end, 10);
    if (end && *end == '\0' && p >= 0 && static_cast<size_t>(p) < text.size()) text.resize(static_cast<size_t>(p));
  }
  std::string buf;
  for (const auto& c : Complete(root, text)) buf += c + "\n";
  (void)fs::WriteStream(out, buf);  // fs::StreamError tells of a failure
  return true;
}

Result<std::string> RegistrationScript(std::string_view shell, std::string_view program, std::string_view exe) {
  std::string p = Quote(program);
  std::string e = Quote(exe);
  if (shell == "bash") return fmt::format("complete -C {} {}\n", e, p);
  if (shell == "zsh") {
    return fmt::format("autoload -U +X bashcompinit && bashcompinit\ncomplete -o nospace -C {} {}\n", e, p);
  }
  if (shell == "fish") {
    std::string fn = "__complete_" + std::string(program);
    for (char& c : fn) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
    }
    return fmt::format(
        "function {0}\n"
        "    set -lx COMP_LINE (commandline -cp)\n"
        "    test -z (commandline -ct)\n"
        "    and set COMP_LINE \"$COMP_LINE \"\n"
        "    {1}\n"
        "end\n"
        "complete -f -c {2} -a \"({0})\"\n",
        fn, e, p);
  }
  return Fail(Errorf("unsupported shell \"{}\": expected bash, zsh or fish", shell));
}

}  // namespace qo::cli
