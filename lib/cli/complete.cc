/*
 * Answers a shell's request for completion candidates and makes the shell code that sends such
 * requests. The script from RegistrationScript runs the program with the line in COMP_LINE; Answer
 * cuts that line at COMP_POINT, if given, and passes it to Complete. Complete splits it, walks the
 * finished words down the node tree to learn what the last word can be, and gathers and filters
 * the candidates. For bash they are then shortened to the part bash will replace, and Answer
 * writes one per line. Named predictors have to be registered before Complete runs, which looks
 * them up in predictors_.
 */
#include "lib/cli/complete.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "lib/fs/stream.h"
#include "lib/proc/shell.h"

namespace qo::cli {

namespace {

// Searches from node outwards to the root, so that a command's own flag hides one of the same name
// further up. Hidden flags are found too, as they may still be typed.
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

// Tells whether a flag uses up a value; bool and counter flags stand alone, so the word after them
// is read on its own.
bool TakesValue(const Param* f) { return !f->value->IsBool() && !f->value->IsCounter(); }

// Matches only command children, by name or alias; children that are arguments are left to
// ArgumentChild.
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

}  // namespace

// A second registration under the same name replaces the first.
void Completion::Register(std::string name, Predictor predictor) {
  predictors_[std::move(name)] = std::move(predictor);
}

namespace {

// SplitLine; `open` tells whether the line ends inside its last word (no
// separator after it).
std::vector<std::string> Split(std::string_view line, bool* open) {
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
        // Inside double quotes a backslash makes the next character literal, so \" does not end
        // the word; inside single quotes it is an ordinary character.
        cur += line[++i];
      } else {
        cur += c;
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      // Set at the quote itself rather than at the first character, so that "" counts as an empty
      // word.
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
  // An unclosed quote leaves in_word set, so a line ending in a blank inside quotes still counts
  // as open.
  if (open) *open = in_word;
  return words;
}

// The request for the text before the cursor.
CompletionArgs ArgsOf(std::string_view line) {
  CompletionArgs args;
  bool open = false;
  args.all = Split(line, &open);
  args.completed = args.all;
  // "app run fo" gives completed {app, run} and last "fo"; "app run " gives the same completed
  // words and an empty last, meaning a new word starts.
  if (open) {
    args.last = args.completed.back();
    args.completed.pop_back();
  }
  if (!args.completed.empty()) args.last_completed = args.completed.back();
  return args;
}

}  // namespace

std::vector<std::string> SplitLine(std::string_view line) { return Split(line, nullptr); }

// Lists the entries that continue word, folders ending in "/". For "src/ma" the folder src is read
// and "src/main.cc" could be returned. Errors while reading end the listing without being
// reported.
std::vector<std::string> Completion::PathCandidates(std::string_view word, bool dirs_only) const {
  // The folder part as typed is kept in every candidate; "~/" is looked up
  // below the home folder.
  size_t slash = word.rfind('/');
  std::string typed_dir = slash == std::string_view::npos ? "" : std::string(word.substr(0, slash + 1));
  std::string base(slash == std::string_view::npos ? word : word.substr(slash + 1));
  if (word == "~") return {"~/"};
  std::string dir = typed_dir;
  if (dir.starts_with("~/")) {
    const char* env_home = std::getenv("HOME");
    // A set home_ takes precedence over the HOME variable; with neither there is no folder to look
    // in.
    std::string home = home_ ? *home_ : (env_home ? env_home : "");
    if (home.empty()) return {};
    // substr(1) drops only the "~" and keeps the slash: "~/doc/" becomes home followed by "/doc/".
    dir = home + dir.substr(1);
  }
  std::filesystem::path look = dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir);
  // Relative paths are resolved against working_dir_ for the lookup only; the candidates still
  // carry the folder as it was typed.
  if (look.is_relative() && working_dir_) look = std::filesystem::path(*working_dir_) / look;
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(look, std::filesystem::directory_options::skip_permission_denied, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(base)) continue;
    // Dot files are offered only once the typed name itself starts with a dot.
    if (name.starts_with('.') && !base.starts_with('.')) continue;
    std::error_code type_ec;
    bool is_dir = it->is_directory(type_ec);  // follows links
    if (dirs_only && !is_dir) continue;
    out.push_back(typed_dir + name + (is_dir ? "/" : ""));
  }
  // Directory iteration has no specified order, so sorting keeps the answers stable.
  std::sort(out.begin(), out.end());
  return out;
}

// Works in two stages: the finished words are replayed to find the current node, the next
// positional and whether a flag awaits its value; then the candidates for the last word are
// gathered and filtered.
std::vector<std::string> Completion::Complete(Node& root, std::string_view line) const {
  CompletionArgs args = ArgsOf(line);
  // A faulty declaration is the parser's to report; complete what there is.
  (void)root.ExpandAll();

  const Node* node = &root;
  size_t pos_index = 0;
  const Param* expecting = nullptr;
  bool flags_ok = true;
  // Starts at 1 because word 0 is the program itself.
  for (size_t i = 1; i < args.completed.size(); ++i) {
    const std::string& w = args.completed[i];
    // This test comes before the flag tests, so a value such as "-1" or "--" after a flag that
    // needs one is not read as a flag.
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
      // "--out=x" already has its value, while "--out" claims the next word. An unknown flag is
      // taken to need none.
      if (f && TakesValue(f) && !has_value) expecting = f;
      continue;
    }
    if (flags_ok && w.size() > 1 && w[0] == '-') {
      for (size_t j = 1; j < w.size(); ++j) {
        const Param* f = FindShort(node, w[j]);
        if (f && TakesValue(f)) {
          // In a cluster, the first flag that takes a value claims the rest of the word. If v is a
          // bool flag and o takes a value, "-vo" waits for the next word, while "-vofile" is
          // complete.
          if (j + 1 == w.size()) expecting = f;
          break;
        }
      }
      continue;
    }
    if (pos_index < node->positionals.size()) {
      // A list positional does not advance the index, so it takes the remaining words that are not
      // flags, and child commands are no longer matched.
      if (!node->positionals[pos_index]->value->IsList()) ++pos_index;
      continue;
    }
    // Commands are tried before an argument child, so a word that names a command is not taken as
    // a free value. On either step down, positionals are counted afresh.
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
  // Candidates for the value of `p`; `prefix` stands before the value in the
  // word being typed ("--flag=").
  auto values_of = [&](const Param& p, const std::string& prefix) {
    for (const auto& e : p.enum_values) out.push_back(prefix + e);
    if (p.predict) {
      for (auto& c : p.predict(args)) out.push_back(prefix + c);
    }
    bool files = p.predictor == kPredictFiles || p.type == "path" || p.type == "existingfile";
    bool dirs = p.predictor == kPredictDirs || p.type == "existingdir";
    if (files || dirs) {
      // Path lookup needs the value without its "--flag=" prefix; the min keeps substr within
      // range, since it throws on a start past the end.
      std::string_view value = std::string_view(args.last).substr(std::min(prefix.size(), args.last.size()));
      for (auto& c : PathCandidates(value, dirs)) out.push_back(prefix + c);
    } else if (!p.predictor.empty()) {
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
    // The prefix repeats the name as typed, alias or not; otherwise the filter at the end would
    // reject the candidates.
    if (const Param* f = FindFlag(node, name); f && TakesValue(f)) values_of(*f, "--" + name + "=");
  } else if (flags_ok && args.last.starts_with("-")) {
    for (const Node* n = node; n; n = n->parent) {
      for (const auto& f : n->flags) {
        if (f->hidden) continue;
        out.push_back("--" + f->name);
        // Short forms are offered only while the word is at most two characters, "-" or "-x";
        // anything longer cannot be the start of one.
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
    // Predictors may return more than fits, since only candidates that extend the typed word pass
    // here. Duplicates, such as a flag name found on two levels, are dropped and the first
    // position is kept.
    if (c.starts_with(args.last) && std::find(kept.begin(), kept.end(), c) == kept.end()) kept.push_back(c);
  }
  return kept;
}

// Bash may replace only the part of a word after a break character. For word "--flag=va" and
// bash_word "va" the cut is "--flag=", so "--flag=value" becomes "value". If bash_word is not a
// shorter ending of word, or the cut does not end in a break character, the candidates are
// returned unchanged.
std::vector<std::string> TrimToBashWord(std::vector<std::string> candidates, std::string_view word,
                                        std::string_view bash_word) {
  // Bash's default word-break characters that can stand inside a word once
  // quotes are removed.
  static constexpr std::string_view kBreaks = "=:<>;|&(";
  if (bash_word.size() >= word.size() || !word.ends_with(bash_word)) return candidates;
  std::string_view cut = word.substr(0, word.size() - bash_word.size());
  if (kBreaks.find(cut.back()) == std::string_view::npos) return candidates;
  std::vector<std::string> out;
  for (auto& c : candidates) {
    if (c.starts_with(cut) && c.size() > cut.size()) out.push_back(c.substr(cut.size()));
  }
  return out;
}

// Returns false without writing when COMP_LINE is absent, meaning this is not a completion
// request; otherwise true, even with no candidates.
bool Completion::Answer(Node& root,
                        const std::function<std::optional<std::string>(const std::string&)>& getenv,
                        const std::vector<std::string>& args, std::FILE* out) const {
  auto line = getenv("COMP_LINE");
  if (!line) return false;
  std::string text = *line;
  if (auto point = getenv("COMP_POINT")) {
    char* end = nullptr;
    long p = std::strtol(point->c_str(), &end, 10);
    // Text after the cursor is dropped; a position that is not a plain number, is negative or lies
    // past the end leaves the line whole.
    if (end && *end == '\0' && p >= 0 && static_cast<size_t>(p) < text.size()) text.resize(static_cast<size_t>(p));
  }
  std::vector<std::string> candidates = Complete(root, text);
  // Bash passes the command, the current word and the previous word, so args[1] is its view of the
  // word. The zsh and fish scripts pass no arguments and skip this step.
  if (args.size() >= 2) candidates = TrimToBashWord(std::move(candidates), ArgsOf(text).last, args[1]);
  std::string buf;
  for (const auto& c : candidates) buf += c + "\n";
  (void)fs::WriteStream(out, buf);  // fs::StreamError tells of a failure
  return true;
}

namespace {

// The bash function: the program gets the line and bash's own view of the
// word being completed. Candidates are quoted as the word is: inside the
// quote it opened, else with backslashes (a leading "~/" left to expand). A
// folder completed alone takes no space, so that its entries can follow.
constexpr std::string_view kBashScript = R"SH(@FN@() {
    local c q raw=${COMP_WORDS[COMP_CWORD]}
    local -a cands
    COMPREPLY=()
    mapfile -t cands < <(COMP_LINE="$COMP_LINE" COMP_POINT="$COMP_POINT" @EXE@ "$1" "$2" "$3" 2>/dev/null)
    for c in "${cands[@]}"; do
        case $raw in
        \'*)
            q=${c//\'/\'\\\'\'}
            COMPREPLY+=("'$q'") ;;
        \"*)
            q=${c//\\/\\\\}; q=${q//\"/\\\"}; q=${q//\$/\\\$}; q=${q//\`/\\\`}
            COMPREPLY+=("\"$q\"") ;;
        *)
            if [[ $c == '~/'* ]]; then
                q=
                [[ -n ${c:2} ]] && printf -v q '%q' "${c:2}"
                COMPREPLY+=("~/$q")
            else
                printf -v q '%q' "$c"
                COMPREPLY+=("$q")
            fi ;;
        esac
    done
    if [[ ${#cands[@]} -eq 1 && ${cands[0]} == */ ]]; then compopt -o nospace 2>/dev/null || true; fi
    return 0
}
complete -F @FN@ @PROG@
)SH";

// The zsh function: zsh keeps "--flag=value" one word, and quotes what it
// inserts itself. The word being typed is passed with its quoting made
// uniform (backslashes).
constexpr std::string_view kZshScript = R"SH(@FN@() {
    local line="${(j: :)${(@)words[1,CURRENT-1]}} ${(q)${(Q)PREFIX}}"
    local -a cands dirs
    cands=("${(@f)$(COMP_LINE=$line COMP_POINT=${#line} @EXE@ 2>/dev/null)}")
    cands=(${cands:#})
    dirs=(${(M)cands:#*/})
    cands=(${cands:#*/})
    (( ${#dirs} )) && compadd -S '' -a dirs
    (( ${#cands} )) && compadd -a cands
    return 0
}
(( $+functions[compdef] )) || { autoload -Uz compinit && compinit -i }
compdef @FN@ @PROG@
)SH";

// The fish function: fish quotes what it inserts and takes no space after a
// folder by itself.
constexpr std::string_view kFishScript = R"SH(function @FN@
    set -lx COMP_LINE (commandline -cp)
    test -z (commandline -ct)
    and set COMP_LINE "$COMP_LINE "
    @EXE@
end
complete -f -c @PROG@ -a "(@FN@)"
)SH";

std::string Fill(std::string_view script, const std::string& fn, const std::string& exe, const std::string& program) {
  std::string out(script);
  for (const auto& [token, value] : {std::pair<std::string, const std::string&>{"@FN@", fn}, {"@EXE@", exe},
                                     {"@PROG@", program}}) {
    // The search resumes after the inserted value, so a value that contains the token does not
    // make the loop run forever.
    for (size_t at = out.find(token); at != std::string::npos; at = out.find(token, at + value.size())) {
      out.replace(at, token.size(), value);
    }
  }
  return out;
}

}  // namespace

// Fills the template for the named shell, with exe and program quoted by that shell's rules;
// another shell name is an error.
Result<std::string> RegistrationScript(std::string_view shell, std::string_view program, std::string_view exe) {
  std::string fn = "_" + std::string(program) + "_complete";
  for (char& c : fn) {
    // Other characters become "_" so that the name can stand unquoted in the script: "my-app"
    // gives "_my_app_complete". The cast matters because isalnum is undefined for negative char
    // values.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
  }
  if (shell == "bash") return Fill(kBashScript, fn, proc::ShellWord(exe), proc::ShellWord(program));
  if (shell == "zsh") return Fill(kZshScript, fn, proc::ShellWord(exe), proc::ShellWord(program));
  if (shell == "fish") return Fill(kFishScript, fn, proc::FishWord(exe), proc::FishWord(program));
  return Fail(Errorf("unsupported shell \"{}\": expected bash, zsh or fish", shell));
}

}  // namespace qo::cli
