// The command-line parser: parses arguments into a path through the command
// tree, runs the hooks of that path with values injected by type, and runs
// the selected command.
//
// Parsing stages, the first failure ends it:
//   1. trace: arguments into a path (root, commands, arguments, flags);
//      unknown commands/flags and values that do not decode fail here;
//   2. reset: BeforeReset hooks along the path (root first; the help flag
//      prints help here, at its place in the path, and exits 0), then every
//      value of the tree is reset to its first set environment variable (an
//      empty value counts as unset), else its default, else empty;
//   3. BeforeApply hooks along the path;
//   4. apply: the values of stage 1 are stored;
//   5. validate: required flags and arguments, enumerations, exclusive and
//      jointly required groups, a missing sub-command, and the Validate of
//      each command on the path and of each value type declaring one;
//   6. AfterApply hooks along the path.
// Errors of stages 1 and 5 carry exit status kStatusUsage (80); errors of the
// others carry kStatusFailure (1) whatever status the hook's own error had.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "lib/cli/model.h"
#include "lib/errors/errors.h"

namespace qo::cli {

inline constexpr int kStatusUsage = 80;
inline constexpr int kStatusFailure = 1;

// Command-line errors (stages trace and validate).
inline constexpr ErrorKind kParseError{"*kong.ParseError"};
// Returned when the parser's exit function returned instead of ending the
// process (only test exit functions do); carries the exit status.
inline constexpr ErrorKind kExited{"cli.exited"};

// Values for injection, keyed by type. One object can be bound under several
// types; a later binding of a type replaces the earlier one.
class Bindings {
 public:
  template <typename I>
  void Bind(std::shared_ptr<I> value) {
    map_[std::type_index(typeid(I))] = std::shared_ptr<void>(value, value.get());
  }
  // Binds `value` under every type in Is.
  template <typename... Is, typename T>
  void BindTo(std::shared_ptr<T> value) {
    (Bind<Is>(std::shared_ptr<Is>(value)), ...);
  }
  template <typename I>
  I* Get() const {
    auto it = map_.find(std::type_index(typeid(I)));
    return it == map_.end() ? nullptr : static_cast<I*>(it->second.get());
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> map_;
};

struct PathElement {
  Node* node = nullptr;   // application, command or argument node
  Param* param = nullptr; // a flag or positional (argument nodes: their value)
  // Text given for param; nullopt for a bool/counter without "=value".
  std::optional<std::string> text;
  bool negated = false;
};

class Parser;

struct HelpOptions {
  bool summary = false;
};

// A parse in progress or done: the path, the bindings, the parser.
class Context {
 public:
  Context(Parser& parser, std::vector<std::string> args);

  Parser& parser() const { return *parser_; }
  const std::vector<std::string>& Args() const { return args_; }
  const std::vector<PathElement>& Path() const { return path_; }
  std::vector<PathElement>& MutablePath() { return path_; }
  // The last command or argument node on the path (the root when none).
  Node* Selected() const;
  // The node the help is about (the selected node).
  Bindings& bindings() { return bindings_; }

  template <typename I>
  void Bind(std::shared_ptr<I> value) {
    bindings_.Bind<I>(std::move(value));
  }
  template <typename... Is, typename T>
  void BindTo(std::shared_ptr<T> value) {
    bindings_.BindTo<Is...>(std::move(value));
  }

  // Runs the selected command's Run with the bound values.
  Status Run();
  // Prints help for the selected node through the parser's help printer.
  Status PrintHelp();
  // Calls the parser's exit function. When it returns (tests), returns an
  // error of kind kExited carrying the status for the caller to propagate.
  Error Exit(int status);

  std::FILE* Stdout() const;
  std::FILE* Stderr() const;

 private:
  Parser* parser_;
  std::vector<std::string> args_;
  std::vector<PathElement> path_;
  Bindings bindings_;
};

using HelpPrinter = std::function<Status(const HelpOptions&, Context&)>;

struct Options {
  // Program name; empty means the executable's file name.
  std::string name;
  HelpPrinter help;                 // empty: the standard help printer
  std::function<void(int)> exit;    // empty: std::exit
  std::vector<std::function<void(Bindings&)>> bindings;  // applied to each parse
  std::vector<Group> groups;        // titles of group keys (also declarable in Describe)
  // Environment lookup; empty means getenv.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

class Parser {
 public:
  // Builds the model from `root`, which declares itself through a static
  // `Describe(cli::Schema<Root>&)`. Errors come from the declarations alone.
  // Only the root's own members are declared here; each command is declared
  // when a parse steps into it (Node::Expand).
  template <typename Root>
  static Result<std::unique_ptr<Parser>> New(Root& root, Options options);

  Result<std::unique_ptr<Context>> Parse(std::vector<std::string> args);

  Node& Model() { return *model_; }
  const Options& options() const { return options_; }
  std::optional<std::string> Getenv(const std::string& name) const;
  const Group* FindGroup(std::string_view key) const;
  Param* HelpFlag() const { return help_flag_; }

  // Takes ownership of a built model (used by New).
  Parser(std::unique_ptr<Node> model, Options options);
  // Checks the flag declarations of every expanded node.
  Status CheckModel();

 private:
  Status Trace(Context& ctx);
  Status RunHooks(Context& ctx, Hook Node::*hook, bool reset_stage);
  Status Reset(Context& ctx);
  Status Apply(Context& ctx);
  Status Validate(Context& ctx);

  std::unique_ptr<Node> model_;
  Options options_;
  Param* help_flag_ = nullptr;
};

// The program name: the executable's file name.
std::string ExecutableName();

// The standard help printer (two columns, groups; see help.h).
Status DefaultHelpPrinter(const HelpOptions& options, Context& ctx);

}  // namespace qo::cli

#include "lib/cli/schema.h"

namespace qo::cli {
template <typename Root>
Result<std::unique_ptr<Parser>> Parser::New(Root& root, Options options) {
  auto model = std::make_unique<Node>();
  model->type = NodeType::kApplication;
  Builder builder;
  Schema<Root> schema(root, *model, builder, "", "");
  Root::Describe(schema);
  detail::AttachHooks(root, *model);
  if (auto err = builder.Err()) return Fail(*err);
  auto parser = std::make_unique<Parser>(std::move(model), std::move(options));
  QO_TRY(parser->CheckModel());
  return parser;
}
}  // namespace qo::cli
