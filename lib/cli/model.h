// The node model of the command-line frame.
//
// A command tree is built from the declarations of the command classes (see
// schema.h) and is what parsing, validation, help, completion and docs all
// read. Nodes own their parameters and children; parents are raw
// back-pointers. Hidden marks may be changed while a run is being parsed
// (maturity levels); everything else is fixed after building.
//
// A node is built in two steps: its parent's declaration gives its name,
// aliases, help line, group and marks; its own members (flags, arguments,
// child commands, hooks) are declared when the node is first needed
// (Expand). A run thus builds only the nodes on its path: the parser expands
// each command it steps into, while completion and docs expand the whole
// tree (ExpandAll). Code that reads a node's members expands it first.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "lib/errors/errors.h"

namespace qo::cli {

class Context;
struct Node;
struct Param;

// A typed destination for text from the command line, the environment or a
// declared default.
class Value {
 public:
  virtual ~Value() = default;
  // Decodes `text` into the destination. `text` is empty (nullopt) for a bool
  // or counter flag given without "=value". Lists and maps append; counters
  // count up.
  virtual Status Set(std::optional<std::string_view> text) = 0;
  // Sets the destination to its empty value.
  virtual void Clear() = 0;
  virtual bool IsBool() const { return false; }
  virtual bool IsCounter() const { return false; }
  // Repeated occurrences accumulate (lists and maps).
  virtual bool IsList() const { return false; }
  virtual bool IsMap() const { return false; }
  // Text values show their default in double quotes in help.
  virtual bool IsText() const { return false; }
  // The current value(s) as text, for enumeration checks.
  virtual std::vector<std::string> Texts() const { return {}; }
  // The destination type's own validation, when it declares one.
  virtual Status Validate() const { return Ok(); }
};

// A completion request: the words of the line up to the cursor.
struct CompletionArgs {
  std::vector<std::string> all;        // every word of the line
  std::vector<std::string> completed;  // words before the one being typed
  std::string last;                    // the word being typed (may be empty)
  std::string last_completed;          // the last completed word
};

// Suggests completion candidates; the facility keeps those starting with the
// word being typed.
using Predictor = std::function<std::vector<std::string>(const CompletionArgs&)>;

// Predictor names the completion facility answers itself: names of files and
// folders, or of folders alone, below the working folder.
inline constexpr std::string_view kPredictFiles = "files";
inline constexpr std::string_view kPredictDirs = "dirs";

// A flag or a positional argument.
struct Param {
  std::string name;
  char short_name = 0;
  std::vector<std::string> aliases;
  std::vector<std::string> envs;
  std::optional<std::string> default_value;
  std::vector<std::string> enum_values;
  std::vector<std::string> xor_groups;
  std::vector<std::string> and_groups;
  std::string help;
  std::string placeholder;
  std::string group;      // flag help group key
  std::string predictor;  // completion predictor name
  Predictor predict;      // candidates declared with the parameter itself
  std::string type;       // "path", "existingfile", "existingdir", "counter", ...
  bool required = false;
  bool hidden = false;
  bool telemetry = false;
  bool positional = false;
  bool negatable = false;       // "--[no-]name"
  std::string negation_word;    // "--name/--word" when set
  char list_sep = ',';          // 0: no splitting
  char map_sep = ';';           // entries of a map value; 0: no splitting
  std::unique_ptr<Value> value;
  Node* node = nullptr;  // declaring node

  // Given on the command line or through an environment variable.
  bool set = false;
  // Given on the command line (trace stage).
  bool given = false;
  // Marks the parser's own help flag.
  bool is_help = false;

  // "<name>", "<name> ..." for lists, in brackets when optional.
  std::string Summary() const;
  // The placeholder shown after "=" in help.
  std::string FormatPlaceholder() const;
};

enum class NodeType { kApplication, kCommand, kArgument };

// A help group of flags or commands: flags and commands name it by key.
struct Group {
  std::string key;
  std::string title;
  std::string description;
};

using Hook = std::function<Status(Context&, Node&)>;

struct Node {
  NodeType type = NodeType::kCommand;
  std::string name;
  std::vector<std::string> aliases;
  std::string help;
  std::string group;     // help group title/key
  std::string maturity;  // first value of the maturity tag; empty = stable
  std::string detail;    // long description attached after building
  bool hidden = false;
  Node* parent = nullptr;
  std::vector<std::unique_ptr<Node>> children;  // declaration order
  std::vector<std::unique_ptr<Param>> flags;
  std::vector<std::unique_ptr<Param>> positionals;
  std::unique_ptr<Param> argument;  // the value of an argument node
  std::vector<Group> groups;        // help groups declared here

  // Hooks found on the command class by name. Empty when not declared.
  Hook before_reset, before_apply, after_apply, run;
  std::function<std::string()> help_hook;  // long Markdown description
  std::function<Status()> validate;
  // Declares the node's own members; set until the node is expanded.
  std::function<Status(Node&)> describe;
  // Interfaces the command structure offers to hooks of other nodes (see
  // Schema::Provide), by type.
  std::unordered_map<std::type_index, void*> provided;

  // The implementation of interface I that this node's structure declared,
  // or nullptr.
  template <typename I>
  I* Provided() const {
    auto it = provided.find(std::type_index(typeid(I)));
    return it == provided.end() ? nullptr : static_cast<I*>(it->second);
  }

  // Declares the node's members when not done yet, and checks its flags
  // against its own and its ancestors'. Fails on a faulty declaration.
  Status Expand();
  // Expands this node and every node below it.
  Status ExpandAll();
  bool Expanded() const { return !describe; }

  // The command's path below the program: names with their aliases in
  // parentheses, argument nodes as "<name>".
  std::string Path() const;
  // Same without aliases.
  std::string PlainPath() const;
  // One-line synopsis used in usage lines.
  std::string Summary() const;
  // The long description: the help hook's text, else `detail`.
  std::string Detail() const;
  // Leaf: no child commands or argument nodes (of an expanded node).
  bool Leaf() const { return children.empty(); }
  // Visible leaf commands below (or this node), of an expanded tree.
  std::vector<const Node*> Leaves(bool hide) const;
  // Help group of this node or its nearest ancestor with one.
  std::string ClosestGroup() const;
  // Flags of this node and its ancestors, one list per node from the root.
  std::vector<std::vector<Param*>> AllFlags(bool hide) const;
  Node* FindChild(std::string_view word);
  Node* ArgumentChild();
};

// The declaration faults of `node`'s own flags: a name or short name taken on
// the node or an ancestor, an enumeration with neither default nor
// requirement.
std::vector<Error> CheckFlags(const Node& node);

}  // namespace qo::cli
