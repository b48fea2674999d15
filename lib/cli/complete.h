// Shell completion. The shell runs the program with the line being edited in
// COMP_LINE (and the cursor's byte offset in COMP_POINT); the program prints
// one candidate per line and ends. Candidates are the visible sub-commands,
// the flags of the command path, enumerated values, what named predictors
// and parameters' own predictors suggest, and file and folder names for
// parameters that take paths (folders end in "/").
//
// Candidates are whole words as the program splits the line. Bash splits
// words further at characters such as "=" and ":" (COMP_WORDBREAKS) and
// replaces only the part after the last of them; it passes that part as the
// second argument (as `complete -C` and the registered function do), and the
// candidates are then cut to the same part: `qo --format=j` offers "json".
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cli/model.h"
#include "lib/errors/errors.h"

namespace qo::cli {

class Completion {
 public:
  void Register(std::string name, Predictor predictor);
  bool Has(std::string_view name) const { return predictors_.count(std::string(name)) > 0; }

  // Where relative paths and "~/" are looked up when file names are
  // completed; by default the working folder and $HOME.
  void SetFileRoots(std::string working_dir, std::string home) {
    working_dir_ = std::move(working_dir);
    home_ = std::move(home);
  }

  // Candidates for the text before the cursor. Expands the whole tree.
  std::vector<std::string> Complete(Node& root, std::string_view line) const;

  // When `getenv` holds a completion request, writes the candidates to `out`
  // and returns true; returns false when there is no request. `args` are the
  // program's arguments: bash passes the command name, the word being
  // completed as bash split it, and the word before it.
  bool Answer(Node& root, const std::function<std::optional<std::string>(const std::string&)>& getenv,
              const std::vector<std::string>& args, std::FILE* out) const;
  bool Answer(Node& root, const std::function<std::optional<std::string>(const std::string&)>& getenv,
              std::FILE* out) const {
    return Answer(root, getenv, {}, out);
  }

 private:
  std::vector<std::string> PathCandidates(std::string_view word, bool dirs_only) const;

  std::map<std::string, Predictor, std::less<>> predictors_;
  std::optional<std::string> working_dir_;
  std::optional<std::string> home_;
};

// Splits a command line into words the way a shell would for completion
// (quotes and backslashes; an unterminated quote ends the last word).
std::vector<std::string> SplitLine(std::string_view line);

// Cuts `candidates` of the word `word` to the part bash replaces, `bash_word`,
// when bash split the word at a word-break character; unchanged otherwise.
std::vector<std::string> TrimToBashWord(std::vector<std::string> candidates, std::string_view word,
                                        std::string_view bash_word);

// The shell commands that register the completion of `program`, served by
// the executable at `exe`, for "bash", "zsh" or "fish".
Result<std::string> RegistrationScript(std::string_view shell, std::string_view program, std::string_view exe);

}  // namespace qo::cli
