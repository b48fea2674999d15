// Shell completion. The shell runs the program with the line being edited in
// COMP_LINE (and the cursor's byte offset in COMP_POINT); the program prints
// one candidate per line and ends. Candidates are the visible sub-commands,
// the flags of the command path, enumerated values, and what named
// predictors suggest for flags and arguments that name one.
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

struct CompletionArgs {
  std::vector<std::string> all;        // every word of the line
  std::vector<std::string> completed;  // words before the one being typed
  std::string last;                    // the word being typed (may be empty)
  std::string last_completed;          // the last completed word
};

// Suggests candidates; the facility keeps those starting with `last`.
using Predictor = std::function<std::vector<std::string>(const CompletionArgs&)>;

class Completion {
 public:
  void Register(std::string name, Predictor predictor);
  bool Has(std::string_view name) const { return predictors_.count(std::string(name)) > 0; }

  // Candidates for the text before the cursor.
  std::vector<std::string> Complete(const Node& root, std::string_view line) const;

  // When `getenv` holds a completion request, writes the candidates to `out`
  // and returns true; returns false when there is no request.
  bool Answer(const Node& root, const std::function<std::optional<std::string>(const std::string&)>& getenv,
              std::FILE* out) const;

 private:
  std::map<std::string, Predictor, std::less<>> predictors_;
};

// Splits a command line into words the way a shell would for completion
// (quotes and backslashes; an unterminated quote ends the last word).
std::vector<std::string> SplitLine(std::string_view line);

// The shell commands that register the completion of `program`, served by
// the executable at `exe`, for "bash", "zsh" or "fish".
Result<std::string> RegistrationScript(std::string_view shell, std::string_view program, std::string_view exe);

}  // namespace qo::cli
