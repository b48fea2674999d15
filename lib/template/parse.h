// The template language's parse trees: the lexer and parser for Go's
// text/template syntax, producing one tree per template defined in a text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace qo::lib_template {

// The text a set of trees was parsed from, shared by those trees.
struct Source {
  std::string text;
  // The name of the template the text was parsed for (used in messages).
  std::string parse_name;
};

enum class NodeType {
  kText, kAction, kBool, kChain, kCommand, kDot, kField, kIdentifier, kIf, kList, kNil, kNumber, kPipe,
  kRange, kString, kTemplate, kVariable, kWith, kComment, kBreak, kContinue, kElse, kEnd,
};

struct Node {
  Node(NodeType type, int pos, const Source* src) : type(type), pos(pos), src(src) {}
  virtual ~Node() = default;
  // The node in template syntax, as Go's Node.String prints it.
  std::string String() const;
  virtual void WriteTo(std::string& out) const = 0;

  NodeType type;
  // Byte offset in the source text.
  int pos;
  const Source* src;
};

using NodePtr = std::unique_ptr<Node>;

struct ListNode : Node {
  ListNode(int pos, const Source* src) : Node(NodeType::kList, pos, src) {}
  void WriteTo(std::string& out) const override;
  std::vector<NodePtr> nodes;
};

struct TextNode : Node {
  TextNode(int pos, const Source* src, std::string text) : Node(NodeType::kText, pos, src), text(std::move(text)) {}
  void WriteTo(std::string& out) const override;
  std::string text;
};

struct CommentNode : Node {
  CommentNode(int pos, const Source* src, std::string text)
      : Node(NodeType::kComment, pos, src), text(std::move(text)) {}
  void WriteTo(std::string& out) const override;
  std::string text;
};

struct VariableNode : Node {
  VariableNode(int pos, const Source* src, std::string_view name);
  void WriteTo(std::string& out) const override;
  // "$x.a.b" is {"$x", "a", "b"}.
  std::vector<std::string> ident;
};

struct CommandNode : Node {
  CommandNode(int pos, const Source* src) : Node(NodeType::kCommand, pos, src) {}
  void WriteTo(std::string& out) const override;
  std::vector<NodePtr> args;
};

struct PipeNode : Node {
  PipeNode(int pos, const Source* src, int line) : Node(NodeType::kPipe, pos, src), line(line) {}
  void WriteTo(std::string& out) const override;
  int line;
  // The variables are assigned (`=`) rather than declared (`:=`).
  bool is_assign = false;
  std::vector<std::unique_ptr<VariableNode>> decl;
  std::vector<std::unique_ptr<CommandNode>> cmds;
};

struct ActionNode : Node {
  ActionNode(int pos, const Source* src, int line, std::unique_ptr<PipeNode> pipe)
      : Node(NodeType::kAction, pos, src), line(line), pipe(std::move(pipe)) {}
  void WriteTo(std::string& out) const override;
  int line;
  std::unique_ptr<PipeNode> pipe;
};

struct IdentifierNode : Node {
  IdentifierNode(int pos, const Source* src, std::string ident)
      : Node(NodeType::kIdentifier, pos, src), ident(std::move(ident)) {}
  void WriteTo(std::string& out) const override;
  std::string ident;
};

struct DotNode : Node {
  DotNode(int pos, const Source* src) : Node(NodeType::kDot, pos, src) {}
  void WriteTo(std::string& out) const override;
};

struct NilNode : Node {
  NilNode(int pos, const Source* src) : Node(NodeType::kNil, pos, src) {}
  void WriteTo(std::string& out) const override;
};

struct FieldNode : Node {
  // `text` is ".a.b".
  FieldNode(int pos, const Source* src, std::string_view text);
  void WriteTo(std::string& out) const override;
  std::vector<std::string> ident;
};

struct ChainNode : Node {
  ChainNode(int pos, const Source* src, NodePtr node) : Node(NodeType::kChain, pos, src), node(std::move(node)) {}
  void WriteTo(std::string& out) const override;
  NodePtr node;
  std::vector<std::string> field;
};

struct BoolNode : Node {
  BoolNode(int pos, const Source* src, bool value) : Node(NodeType::kBool, pos, src), value(value) {}
  void WriteTo(std::string& out) const override;
  bool value;
};

struct NumberNode : Node {
  NumberNode(int pos, const Source* src, std::string text)
      : Node(NodeType::kNumber, pos, src), text(std::move(text)) {}
  void WriteTo(std::string& out) const override;
  bool is_int = false, is_uint = false, is_float = false, is_complex = false;
  int64_t int64 = 0;
  uint64_t uint64 = 0;
  double float64 = 0;
  // The parts of a complex constant ("1+2i", "3i").
  double real = 0, imag = 0;
  std::string text;
};

struct StringNode : Node {
  StringNode(int pos, const Source* src, std::string quoted, std::string text)
      : Node(NodeType::kString, pos, src), quoted(std::move(quoted)), text(std::move(text)) {}
  void WriteTo(std::string& out) const override;
  std::string quoted;
  std::string text;
};

// {{end}} and {{else}}: only seen while parsing.
struct EndNode : Node {
  EndNode(int pos, const Source* src) : Node(NodeType::kEnd, pos, src) {}
  void WriteTo(std::string& out) const override;
};

struct ElseNode : Node {
  ElseNode(int pos, const Source* src, int line) : Node(NodeType::kElse, pos, src), line(line) {}
  void WriteTo(std::string& out) const override;
  int line;
};

// if, range and with.
struct BranchNode : Node {
  BranchNode(NodeType type, int pos, const Source* src, int line) : Node(type, pos, src), line(line) {}
  void WriteTo(std::string& out) const override;
  int line;
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list;
  std::unique_ptr<ListNode> else_list;
};

struct LoopControlNode : Node {
  LoopControlNode(NodeType type, int pos, const Source* src, int line) : Node(type, pos, src), line(line) {}
  void WriteTo(std::string& out) const override;
  int line;
};

struct TemplateNode : Node {
  TemplateNode(int pos, const Source* src, int line, std::string name, std::unique_ptr<PipeNode> pipe)
      : Node(NodeType::kTemplate, pos, src), line(line), name(std::move(name)), pipe(std::move(pipe)) {}
  void WriteTo(std::string& out) const override;
  int line;
  std::string name;
  std::unique_ptr<PipeNode> pipe;  // may be null
};

// One parsed template.
struct Tree {
  std::string name;
  std::shared_ptr<const Source> src;
  std::unique_ptr<ListNode> root;
};

// True when the tree holds only space, comments and empty lists.
bool IsEmptyTree(const Node* n);

// Where a node is: "NAME:LINE:COL" (COL a 0-based byte offset in the line),
// and the node's text, shortened to 20 characters plus "..." when longer.
std::pair<std::string, std::string> ErrorContext(const Node& n);

struct ParseOptions {
  std::string left_delim = "{{";
  std::string right_delim = "}}";
  // True when `name` is a function templates may call.
  std::function<bool(std::string_view name)> has_function;
};

// Parses `text` for the template `name`: the result maps each template the
// text defines (the main one included, under `name`) to its tree. Errors read
// "template: NAME:LINE: message".
Result<std::map<std::string, std::shared_ptr<Tree>>> ParseText(const std::string& name, std::string_view text,
                                                                const ParseOptions& opts);

}  // namespace qo::lib_template
