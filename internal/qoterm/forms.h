// Interactive forms: a yes/no question, a line of text, one choice or several
// choices of a list, drawn in place on the console and answered with the
// keyboard. After an answer the finished question is written once more on
// standard output, so the question and its answer stay visible.
//
// Ctrl+C aborts: the terminal is put back and the process leaves through the
// exit function (SetExitFunc) with status 1; nothing is returned.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/qoterm/writer.h"
#include "lib/errors/errors.h"

namespace qo::qoterm {

// How the process ends when the user aborts a form; the program sets its
// exit routine here. The default flushes output and exits.
void SetExitFunc(std::function<void(int status)> exit);

// Where forms read keys and draw. Default: standard input, and standard
// output (standard error when only that is a console); `echo` is standard
// output. Tests replace it.
struct FormIO {
  int in_fd = 0;
  std::shared_ptr<Writer> draw;
  std::shared_ptr<Writer> echo;
  // Console width for the echo; nothing reads it from `draw`.
  std::optional<int> width;
  // Visible rows for long lists; nothing reads them from `draw`.
  std::optional<int> rows;
};

// The kind of the error a form gives when standard input is no console
// ("refusing to prompt in non-interactive terminal").
inline constexpr ErrorKind kNoTerminal{"no terminal"};

Result<bool> Confirm(std::string_view title, bool default_answer, const FormIO& io = {});
// Asks `question` (default no) before `what` is replaced. Ok on yes; else
// "operation cancelled by user", caused, when no terminal could ask, by
// "WHAT exists and there is no terminal to confirm replacing it".
Status ConfirmReplace(std::string_view question, std::string_view what, const FormIO& io = {});
Result<std::string> Prompt(std::string_view title, std::string_view default_text, const FormIO& io = {});
Result<std::string> Selection(std::string_view title, const std::vector<std::string>& options,
                              std::string_view default_option, const FormIO& io = {});
// Empty (not absent) when nothing is chosen.
Result<std::vector<std::string>> MultiSelection(std::string_view title, const std::vector<std::string>& options,
                                                const std::vector<std::string>& default_options,
                                                const FormIO& io = {});

}  // namespace qo::qoterm
