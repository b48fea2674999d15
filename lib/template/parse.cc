/*
 * Turns template source into a map of named syntax trees, and prints trees back as template text.
 * ParseText builds one Parser per call; the Parser pulls items from its Lexer on demand through a
 * small lookahead buffer, and its recursive methods turn them into nodes. Each define or block
 * body is parsed with fresh per-template state and joins the same map as the main body. A lexer
 * failure travels as an error item until the parser rejects it; parser failures are thrown as
 * ParseError and leave ParseText as a failed Result. Nodes hold raw pointers to the shared Source.
 */
#include "lib/template/parse.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <expected>
#include <optional>

#include <fmt/format.h>

#include "lib/gofmt/strconv.h"
#include "lib/template/format.h"

namespace qo::lib_template {

// ---------------------------------------------------------------------------
// Printing nodes.

std::string Node::String() const {
  std::string out;
  WriteTo(out);
  return out;
}

void ListNode::WriteTo(std::string& out) const {
  for (const auto& n : nodes) n->WriteTo(out);
}
void TextNode::WriteTo(std::string& out) const { out += text; }
void CommentNode::WriteTo(std::string& out) const {
  out += "{{";
  out += text;
  out += "}}";
}

// Splits the name at its dots, so "$x.a.b" becomes {"$x", "a", "b"} and a plain "$x" gives one
// element. The first element keeps its "$", because Parser::UseVar compares it with the names in
// scope, which are stored with the sign.
VariableNode::VariableNode(int pos, const Source* src, std::string_view name) : Node(NodeType::kVariable, pos, src) {
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    ident.emplace_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
}
void VariableNode::WriteTo(std::string& out) const {
  for (size_t i = 0; i < ident.size(); ++i) {
    if (i > 0) out += '.';
    out += ident[i];
  }
}

void CommandNode::WriteTo(std::string& out) const {
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    // A pipe prints without parentheses of its own, so a pipe used as an argument gets them here.
    // Without them `f (g .X)` would print as `f g .X`, which parses as one command with three
    // arguments.
    if (args[i]->type == NodeType::kPipe) {
      out += '(';
      args[i]->WriteTo(out);
      out += ')';
      continue;
    }
    args[i]->WriteTo(out);
  }
}

void PipeNode::WriteTo(std::string& out) const {
  if (!decl.empty()) {
    for (size_t i = 0; i < decl.size(); ++i) {
      if (i > 0) out += ", ";
      decl[i]->WriteTo(out);
    }
    out += " := ";
  }
  for (size_t i = 0; i < cmds.size(); ++i) {
    if (i > 0) out += " | ";
    cmds[i]->WriteTo(out);
  }
}

void ActionNode::WriteTo(std::string& out) const {
  out += "{{";
  pipe->WriteTo(out);
  out += "}}";
}
void IdentifierNode::WriteTo(std::string& out) const { out += ident; }
void DotNode::WriteTo(std::string& out) const { out += '.'; }
void NilNode::WriteTo(std::string& out) const { out += "nil"; }

FieldNode::FieldNode(int pos, const Source* src, std::string_view text) : Node(NodeType::kField, pos, src) {
  // ".a.b" -> {"a", "b"}
  size_t start = 1;
  while (true) {
    size_t dot = text.find('.', start);
    ident.emplace_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
}
void FieldNode::WriteTo(std::string& out) const {
  for (const auto& id : ident) {
    out += '.';
    out += id;
  }
}

void ChainNode::WriteTo(std::string& out) const {
  // The parentheses keep the fields attached to the result of the whole pipeline: `(f .X).Name`
  // printed bare would read as a field of `.X`.
  if (node->type == NodeType::kPipe) {
    out += '(';
    node->WriteTo(out);
    out += ')';
  } else {
    node->WriteTo(out);
  }
  for (const auto& f : field) {
    out += '.';
    out += f;
  }
}

void BoolNode::WriteTo(std::string& out) const { out += value ? "true" : "false"; }
void NumberNode::WriteTo(std::string& out) const { out += text; }
// Prints the literal as it was written in the source, so a raw string keeps its backquotes.
void StringNode::WriteTo(std::string& out) const { out += quoted; }
void EndNode::WriteTo(std::string& out) const { out += "{{end}}"; }
void ElseNode::WriteTo(std::string& out) const { out += "{{else}}"; }

// Rebuilds the whole construct, including the closing `{{end}}`. An else-if is stored as a nested
// branch inside else_list, so `{{if .A}}x{{else if .B}}y{{end}}` prints in the longer form `{{if
// .A}}x{{else}}{{if .B}}y{{end}}{{end}}`.
void BranchNode::WriteTo(std::string& out) const {
  const char* name = type == NodeType::kIf ? "if" : type == NodeType::kRange ? "range" : "with";
  out += "{{";
  out += name;
  out += ' ';
  pipe->WriteTo(out);
  out += "}}";
  list->WriteTo(out);
  if (else_list) {
    out += "{{else}}";
    else_list->WriteTo(out);
  }
  out += "{{end}}";
}

void LoopControlNode::WriteTo(std::string& out) const {
  out += type == NodeType::kBreak ? "{{break}}" : "{{continue}}";
}

void TemplateNode::WriteTo(std::string& out) const {
  out += "{{template ";
  // The name is held unquoted, so it has to be quoted again; a name first written in backquotes
  // prints in the form Quote produces.
  out += Quote(name);
  if (pipe) {
    out += ' ';
    pipe->WriteTo(out);
  }
  out += "}}";
}

// Decides whether a body counts as empty: null, comments, whitespace text and lists made up of
// these do, and any other node makes it non-empty. Parser::Add relies on this to choose which of
// two bodies with the same name to keep.
bool IsEmptyTree(const Node* n) {
  if (n == nullptr) return true;
  switch (n->type) {
    case NodeType::kComment:
      return true;
    case NodeType::kList:
      for (const auto& c : static_cast<const ListNode*>(n)->nodes) {
        if (!IsEmptyTree(c.get())) return false;
      }
      return true;
    case NodeType::kText: {
      const std::string& t = static_cast<const TextNode*>(n)->text;
      return t.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
    }
    default:
      return false;
  }
}

// Returns the node's location as "name:line:column" and its printed text. The line counts from 1
// and the column counts bytes from 0. For the text "ab\ncd" and position 4, the part before is
// "ab\nc", its last newline is at 2, so the column is 4 - 3 = 1 and the line is 2.
std::pair<std::string, std::string> ErrorContext(const Node& n) {
  std::string_view text = n.src ? std::string_view(n.src->text) : std::string_view();
  size_t pos = std::min(static_cast<size_t>(std::max(n.pos, 0)), text.size());
  std::string_view before = text.substr(0, pos);
  size_t nl = before.rfind('\n');
  size_t col = nl == std::string_view::npos ? pos : pos - (nl + 1);
  size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  return {fmt::format("{}:{}:{}", n.src ? n.src->parse_name : "", line, col), n.String()};
}

// ---------------------------------------------------------------------------
// The lexer.

namespace {

// The order matters: everything after kKeyword is a keyword, and both Item::String and
// LexIdentifier test this with `>`. A new item kind that is not a keyword must go before kKeyword.
enum class ItemType {
  kError, kBool, kChar, kCharConstant, kComment, kComplex, kAssign, kDeclare, kEOF, kField, kIdentifier,
  kLeftDelim, kLeftParen, kNumber, kPipe, kRawString, kRightDelim, kRightParen, kSpace, kString, kText,
  kVariable,
  kKeyword,  // keywords follow
  kBlock, kBreak, kContinue, kDot, kDefine, kElse, kEnd, kIf, kNil, kRange, kTemplate, kWith,
};

// One lexed token. pos is the byte offset and line the source line at which it starts; for kError,
// val is the message instead of source text.
struct Item {
  ItemType typ = ItemType::kEOF;
  int pos = 0;
  std::string val;
  int line = 1;

  // The form used in error messages: keywords appear as `<end>`, other tokens are quoted, and long
  // ones are cut so that a large text block does not flood the message.
  std::string String() const {
    if (typ == ItemType::kEOF) return "EOF";
    if (typ == ItemType::kError) return val;
    if (typ > ItemType::kKeyword) return "<" + val + ">";
    if (val.size() > 10) {
      // Go's %.10q: the first 10 characters, quoted.
      std::string_view s = val;
      size_t i = 0;
      for (int k = 0; k < 10 && i < s.size(); ++k) i += static_cast<size_t>(DecodeRune(s.substr(i)).second);
      return Quote(s.substr(0, i)) + "...";
    }
    return Quote(val);
  }
};

std::optional<ItemType> Keyword(std::string_view w) {
  static const std::map<std::string_view, ItemType> kKeys = {
      {".", ItemType::kDot},       {"block", ItemType::kBlock},       {"break", ItemType::kBreak},
      {"continue", ItemType::kContinue}, {"define", ItemType::kDefine}, {"else", ItemType::kElse},
      {"end", ItemType::kEnd},     {"if", ItemType::kIf},             {"range", ItemType::kRange},
      {"nil", ItemType::kNil},     {"template", ItemType::kTemplate}, {"with", ItemType::kWith},
  };
  auto it = kKeys.find(w);
  if (it == kKeys.end()) return std::nullopt;
  return it->second;
}

// No character has this value, so it can share the return type of Next and Peek. It must be ruled
// out before a character is narrowed to char, as Accept does.
constexpr char32_t kEof = static_cast<char32_t>(-1);
constexpr std::string_view kSpaceChars = " \t\r\n";

bool IsSpace(char32_t r) { return r == ' ' || r == '\t' || r == '\r' || r == '\n'; }
bool IsAlphaNumeric(char32_t r) { return r == '_' || IsLetter(r) || IsDigit(r); }
// A trim marker is the dash together with the space beside it. Requiring the space keeps `{{-3}}`
// a negative number, while `{{- 3}}` trims the text before it.
bool HasLeftTrimMarker(std::string_view s) { return s.size() >= 2 && s[0] == '-' && IsSpace(static_cast<unsigned char>(s[1])); }
bool HasRightTrimMarker(std::string_view s) { return s.size() >= 2 && IsSpace(static_cast<unsigned char>(s[0])) && s[1] == '-'; }
constexpr int kTrimMarkerLen = 2;

int CountNewlines(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// A state machine over the input. Each LexXxx method works from the current state, moves pos_
// forward, sets the next state and may emit one item; the bytes from start_ to pos_ are the item
// being built. The input is a view, so the text it refers to must outlive the lexer.
class Lexer {
 public:
  // An empty delimiter selects the default pair. This also keeps LexText's search meaningful,
  // since an empty string would be found at every position.
  Lexer(std::string_view input, std::string left, std::string right)
      : input_(input), left_(left.empty() ? "{{" : std::move(left)), right_(right.empty() ? "}}" : std::move(right)) {}

  // When false, the word `break` or `continue` is lexed as an ordinary identifier. The Parser
  // clears a flag when the caller supplies a function of that name, so such a function stays
  // callable.
  bool break_ok = true;
  bool continue_ok = true;

  // Runs states until one of them produces an item. Several steps produce none, such as a comment,
  // text that was trimmed away or a move from text to a delimiter, so one call may pass through
  // many states. After the end of input or an error, further calls keep returning kEOF.
  Item NextItem() {
    has_item_ = false;
    while (!has_item_) {
      switch (state_) {
        case State::kText: LexText(); break;
        case State::kLeftDelim: LexLeftDelim(); break;
        case State::kComment: LexComment(); break;
        case State::kRightDelim: LexRightDelim(); break;
        case State::kInsideAction: LexInsideAction(); break;
        case State::kSpace: LexSpace(); break;
        case State::kIdentifier: LexIdentifier(); break;
        case State::kField: LexFieldOrVariable(ItemType::kField); break;
        case State::kVariable: LexVariable(); break;
        case State::kQuote: LexQuote(); break;
        case State::kRawQuote: LexRawQuote(); break;
        case State::kChar: LexChar(); break;
        case State::kNumber: LexNumber(); break;
        case State::kDone:
          Emit(ItemType::kEOF);
          break;
      }
    }
    return item_;
  }

 private:
  enum class State {
    kText, kLeftDelim, kComment, kRightDelim, kInsideAction, kSpace, kIdentifier, kField, kVariable, kQuote,
    kRawQuote, kChar, kNumber, kDone,
  };

  std::string_view Rest() const { return input_.substr(pos_); }

  // Consumes one character and counts its newline. At the end of input it moves nothing and sets
  // at_eof_, which tells Backup that there is nothing to undo.
  char32_t Next() {
    if (pos_ >= input_.size()) {
      at_eof_ = true;
      return kEof;
    }
    auto [r, w] = DecodeRune(Rest());
    pos_ += static_cast<size_t>(w);
    if (r == '\n') ++line_;
    return r;
  }

  char32_t Peek() {
    if (pos_ >= input_.size()) return kEof;
    return DecodeRune(Rest()).first;
  }

  // Undoes the last Next, including its line count. It must not move after a Next that hit the end
  // of input, because that call consumed nothing.
  void Backup() {
    if (!at_eof_ && pos_ > 0) {
      // Step back over one UTF-8 sequence.
      size_t p = pos_ - 1;
      while (p > 0 && (static_cast<unsigned char>(input_[p]) & 0xC0) == 0x80 && pos_ - p < 4) --p;
      auto [r, w] = DecodeRune(input_.substr(p));
      // If the sequence decoded from p does not end exactly at pos_, the bytes there are not one
      // well-formed character, so only the last byte is given back.
      if (p + static_cast<size_t>(w) != pos_) p = pos_ - 1;
      if (input_[p] == '\n') --line_;
      (void)r;
      pos_ = p;
    }
  }

  // Cuts the bytes from start_ to pos_ into an item and begins the next one there. The item takes
  // start_line_ rather than line_, so a token spanning several lines reports the line it began on.
  Item ThisItem(ItemType t) {
    Item i{t, static_cast<int>(start_), std::string(input_.substr(start_, pos_ - start_)), start_line_};
    start_ = pos_;
    start_line_ = line_;
    return i;
  }

  void EmitItem(Item i) {
    item_ = std::move(i);
    has_item_ = true;
  }

  void Emit(ItemType t) { EmitItem(ThisItem(t)); }

  // Drops the pending bytes and counts their newlines itself. It is therefore meant for spans
  // skipped by moving pos_ directly; bytes read through Next have already been counted and would
  // count twice.
  void Ignore() {
    line_ += CountNewlines(input_.substr(start_, pos_ - start_));
    start_ = pos_;
    start_line_ = line_;
  }

  // Consumes the next character if it is in the ASCII set, and otherwise leaves the position as it
  // was. The 0x80 bound stops a wider character from matching by its low byte once narrowed.
  bool Accept(std::string_view valid) {
    char32_t r = Next();
    if (r != kEof && r < 0x80 && valid.find(static_cast<char>(r)) != std::string_view::npos) return true;
    Backup();
    return false;
  }

  void AcceptRun(std::string_view valid) {
    while (true) {
      char32_t r = Next();
      if (r != kEof && r < 0x80 && valid.find(static_cast<char>(r)) != std::string_view::npos) continue;
      Backup();
      return;
    }
  }

  // Ends lexing with an error item. The input is emptied and the state set to kDone, so a parser
  // that reads on gets kEOF rather than items from a broken position.
  void Errorf(std::string msg) {
    item_ = Item{ItemType::kError, static_cast<int>(start_), std::move(msg), start_line_};
    has_item_ = true;
    start_ = 0;
    pos_ = 0;
    input_ = input_.substr(0, 0);
    state_ = State::kDone;
  }

  // Emits the text up to the next left delimiter, or the rest of the input when there is none. A
  // delimiter at the current position gives no text item.
  void LexText() {
    size_t x = Rest().find(left_);
    if (x != std::string_view::npos) {
      if (x > 0) {
        pos_ += x;
        size_t trim = 0;
        size_t delim_end = pos_ + left_.size();
        if (HasLeftTrimMarker(input_.substr(delim_end))) {
          std::string_view t = input_.substr(start_, pos_ - start_);
          size_t keep = t.find_last_not_of(kSpaceChars);
          // Counts the whitespace to drop before a `{{- `. For "ab \n" the last kept byte is at 1,
          // so trim is 4 - 1 - 1 = 2 and "ab" is emitted; if the text is all whitespace, the whole
          // of it goes.
          trim = keep == std::string_view::npos ? t.size() : t.size() - keep - 1;
        }
        pos_ -= trim;
        line_ += CountNewlines(input_.substr(start_, pos_ - start_));
        Item i = ThisItem(ItemType::kText);
        // The trimmed bytes are stepped over with Ignore, so that their newlines still count
        // towards later line numbers.
        pos_ += trim;
        Ignore();
        state_ = State::kLeftDelim;
        if (!i.val.empty()) EmitItem(std::move(i));
        return;
      }
      state_ = State::kLeftDelim;
      return;
    }
    pos_ = input_.size();
    if (pos_ > start_) {
      line_ += CountNewlines(input_.substr(start_, pos_ - start_));
      Emit(ItemType::kText);
      state_ = State::kDone;
      return;
    }
    Emit(ItemType::kEOF);
    state_ = State::kDone;
  }

  // Skips the delimiter and any trim marker, then chooses between a comment and an action. The
  // emitted item holds the delimiter alone; the marker has had its effect in LexText and is
  // dropped.
  void LexLeftDelim() {
    pos_ += left_.size();
    bool trim = HasLeftTrimMarker(Rest());
    size_t after = trim ? kTrimMarkerLen : 0;
    if (input_.substr(pos_ + after).starts_with("/*")) {
      pos_ += after;
      Ignore();
      state_ = State::kComment;
      return;
    }
    Item i = ThisItem(ItemType::kLeftDelim);
    inside_action_ = true;
    pos_ += after;
    Ignore();
    paren_depth_ = 0;
    state_ = State::kInsideAction;
    EmitItem(std::move(i));
  }

  // Returns whether a right delimiter starts here and whether a trim marker comes before it. The
  // marked form is tested first and covers the space, the dash and the delimiter, as in ` -}}`.
  std::pair<bool, bool> AtRightDelim() {
    if (HasRightTrimMarker(Rest()) && input_.substr(pos_ + kTrimMarkerLen).starts_with(right_)) return {true, true};
    if (Rest().starts_with(right_)) return {true, false};
    return {false, false};
  }

  void LexComment() {
    pos_ += 2;
    size_t x = Rest().find("*/");
    if (x == std::string_view::npos) return Errorf("unclosed comment");
    pos_ += x + 2;
    auto [delim, trim] = AtRightDelim();
    if (!delim) return Errorf("comment ends before closing delimiter");
    if (trim) pos_ += kTrimMarkerLen;
    pos_ += right_.size();
    if (trim) {
      size_t k = Rest().find_first_not_of(kSpaceChars);
      pos_ = k == std::string_view::npos ? input_.size() : pos_ + k;
    }
    Ignore();
    state_ = State::kText;
  }

  // Expects pos_ to be at a right delimiter, or at the space of its trim marker. The marker is
  // dropped first so that the item is the bare delimiter, and whitespace after it is skipped so
  // that the next text starts at its first visible character.
  void LexRightDelim() {
    auto [delim, trim] = AtRightDelim();
    (void)delim;
    if (trim) {
      pos_ += kTrimMarkerLen;
      Ignore();
    }
    pos_ += right_.size();
    Item i = ThisItem(ItemType::kRightDelim);
    if (trim) {
      size_t k = Rest().find_first_not_of(kSpaceChars);
      pos_ = k == std::string_view::npos ? input_.size() : pos_ + k;
      Ignore();
    }
    inside_action_ = false;
    state_ = State::kText;
    EmitItem(std::move(i));
  }

  // Dispatches on the next character of an action. The delimiter is tested before anything is
  // consumed, since its trim marker starts with a space and would otherwise be taken as a
  // separator.
  void LexInsideAction() {
    auto [delim, trim] = AtRightDelim();
    (void)trim;
    if (delim) {
      if (paren_depth_ == 0) {
        state_ = State::kRightDelim;
        return;
      }
      // An action cannot close while a parenthesis is open, so `{{(.X}}` fails here, before the
      // parser sees the delimiter.
      return Errorf("unclosed left paren");
    }
    char32_t r = Next();
    if (r == kEof) return Errorf("unclosed action");
    if (IsSpace(r)) {
      Backup();
      state_ = State::kSpace;
      return;
    }
    switch (r) {
      case '=':
        return Emit(ItemType::kAssign);
      case ':':
        if (Next() != '=') return Errorf("expected :=");
        return Emit(ItemType::kDeclare);
      case '|':
        return Emit(ItemType::kPipe);
      case '"':
        state_ = State::kQuote;
        return;
      case '`':
        state_ = State::kRawQuote;
        return;
      case '$':
        state_ = State::kVariable;
        return;
      case '\'':
        state_ = State::kChar;
        return;
      case '.':
        // A dot followed by a digit begins a number such as `.5`; followed by anything else it is
        // a field or the lone dot. For a number the dot is given back, so that ScanNumber sees it.
        if (pos_ < input_.size()) {
          char c = input_[pos_];
          if (c < '0' || c > '9') {
            state_ = State::kField;
            return;
          }
        }
        Backup();
        state_ = State::kNumber;
        return;
      case '(':
        ++paren_depth_;
        return Emit(ItemType::kLeftParen);
      case ')':
        --paren_depth_;
        if (paren_depth_ < 0) return Errorf("unexpected right paren");
        return Emit(ItemType::kRightParen);
      default:
        break;
    }
    if (r == '+' || r == '-' || (r >= '0' && r <= '9')) {
      Backup();
      state_ = State::kNumber;
      return;
    }
    if (IsAlphaNumeric(r)) {
      Backup();
      state_ = State::kIdentifier;
      return;
    }
    // Other printable ASCII passes through as kChar. Parser::Pipeline uses this for the comma in
    // `$i, $v`.
    if (r < 0x80 && IsPrint(r)) return Emit(ItemType::kChar);
    Errorf(fmt::format("unrecognized character in action: {}", FormatRuneU(r)));
  }

  // Go's %#U: "U+0041 'A'".
  static std::string FormatRuneU(char32_t r) {
    std::string out = fmt::format("U+{:04X}", static_cast<uint32_t>(r));
    if (IsPrint(r)) {
      out += " '";
      AppendRune(out, r);
      out += '\'';
    }
    return out;
  }

  // Emits a run of spaces as one item, because spaces separate arguments and the parser has to see
  // them.
  void LexSpace() {
    int num_spaces = 0;
    while (IsSpace(Peek())) {
      Next();
      ++num_spaces;
    }
    // The last space may belong to a trim marker. For `.X  -}}` it is given back, and one space is
    // emitted before the delimiter is lexed; for `.X -}}` nothing is left to emit, so control goes
    // straight to the right delimiter.
    if (HasRightTrimMarker(input_.substr(pos_ - 1)) &&
        input_.substr(pos_ - 1 + kTrimMarkerLen).starts_with(right_)) {
      Backup();
      if (num_spaces == 1) {
        state_ = State::kRightDelim;
        return;
      }
    }
    state_ = State::kInsideAction;
    Emit(ItemType::kSpace);
  }

  // Tells whether a word may end here. The check on the right delimiter is needed because its
  // characters are not in the list. A quote is not a terminator, so `printf"x"` is refused instead
  // of being split into two tokens.
  bool AtTerminator() {
    char32_t r = Peek();
    if (IsSpace(r)) return true;
    switch (r) {
      case kEof: case '.': case ',': case '|': case ':': case ')': case '(':
        return true;
      default:
        break;
    }
    return Rest().starts_with(right_);
  }

  void LexIdentifier() {
    while (true) {
      char32_t r = Next();
      if (IsAlphaNumeric(r)) continue;
      Backup();
      std::string_view word = input_.substr(start_, pos_ - start_);
      if (!AtTerminator()) return Errorf(fmt::format("bad character {}", FormatRuneU(r)));
      state_ = State::kInsideAction;
      if (auto k = Keyword(word); k && *k > ItemType::kKeyword) {
        if ((*k == ItemType::kBreak && !break_ok) || (*k == ItemType::kContinue && !continue_ok)) {
          return Emit(ItemType::kIdentifier);
        }
        return Emit(*k);
      }
      if (word[0] == '.') return Emit(ItemType::kField);
      if (word == "true" || word == "false") return Emit(ItemType::kBool);
      return Emit(ItemType::kIdentifier);
    }
  }

  void LexVariable() {
    if (AtTerminator()) {
      state_ = State::kInsideAction;
      return Emit(ItemType::kVariable);
    }
    LexFieldOrVariable(ItemType::kVariable);
  }

  // Runs with the leading `.` or `$` already consumed, and stops at the next dot. `$x.a.b`
  // therefore arrives as the variable `$x` and the fields `.a` and `.b`, which Parser::Operand
  // joins again. With no name following, the result is a lone `$` or the dot.
  void LexFieldOrVariable(ItemType typ) {
    state_ = State::kInsideAction;
    if (AtTerminator()) {
      return Emit(typ == ItemType::kVariable ? ItemType::kVariable : ItemType::kDot);
    }
    char32_t r;
    while (true) {
      r = Next();
      if (!IsAlphaNumeric(r)) {
        Backup();
        break;
      }
    }
    if (!AtTerminator()) return Errorf(fmt::format("bad character {}", FormatRuneU(r)));
    Emit(typ);
  }

  void LexChar() {
    while (true) {
      char32_t r = Next();
      // A backslash takes the next character with it, so an escaped quote does not end the
      // constant. Whether the escape is valid is settled later, by the parser.
      if (r == '\\') {
        char32_t n = Next();
        if (n != kEof && n != '\n') continue;
        return Errorf("unterminated character constant");
      }
      if (r == kEof || r == '\n') return Errorf("unterminated character constant");
      if (r == '\'') break;
    }
    state_ = State::kInsideAction;
    Emit(ItemType::kCharConstant);
  }

  // Consumes the longest run that looks like a number and returns false if a letter or digit is
  // stuck to its end. It checks only the shape; Parser::NewNumber settles the value. For "1.5e-3"
  // it takes the digits "1", then ".", "5", "e", "-" and "3".
  bool ScanNumber() {
    Accept("+-");
    std::string_view digits = "0123456789_";
    if (Accept("0")) {
      if (Accept("xX")) {
        digits = "0123456789abcdefABCDEF_";
      } else if (Accept("oO")) {
        digits = "01234567_";
      } else if (Accept("bB")) {
        digits = "01_";
      }
    }
    AcceptRun(digits);
    if (Accept(".")) AcceptRun(digits);
    // The size of the digit set tells which base was chosen: 11 characters for decimal and 23 for
    // hexadecimal. An `e` is an exponent only in decimal, as it is a digit in hexadecimal, where
    // `p` is used. Changing either set means changing these numbers.
    if (digits.size() == 11 && Accept("eE")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    if (digits.size() == 23 && Accept("pP")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    Accept("i");
    if (IsAlphaNumeric(Peek())) {
      // Takes the offending character into the span, so that the message for `3k` quotes "3k" and
      // not just "3".
      Next();
      return false;
    }
    return true;
  }

  void LexNumber() {
    if (!ScanNumber()) {
      return Errorf(fmt::format("bad number syntax: {}", Quote(input_.substr(start_, pos_ - start_))));
    }
    char32_t sign = Peek();
    state_ = State::kInsideAction;
    // A sign directly after a number can only continue a complex constant, so the second part must
    // end in `i`: `1+2i` is one item and `1+2` is an error.
    if (sign == '+' || sign == '-') {
      if (!ScanNumber() || input_[pos_ - 1] != 'i') {
        return Errorf(fmt::format("bad number syntax: {}", Quote(input_.substr(start_, pos_ - start_))));
      }
      return Emit(ItemType::kComplex);
    }
    Emit(ItemType::kNumber);
  }

  void LexQuote() {
    while (true) {
      char32_t r = Next();
      if (r == '\\') {
        char32_t n = Next();
        if (n != kEof && n != '\n') continue;
        return Errorf("unterminated quoted string");
      }
      if (r == kEof || r == '\n') return Errorf("unterminated quoted string");
      if (r == '"') break;
    }
    state_ = State::kInsideAction;
    Emit(ItemType::kString);
  }

  // Backslashes and newlines have no special meaning here, so the string runs to the next
  // backquote, even across lines.
  void LexRawQuote() {
    while (true) {
      char32_t r = Next();
      if (r == kEof) return Errorf("unterminated raw quoted string");
      if (r == '`') break;
    }
    state_ = State::kInsideAction;
    Emit(ItemType::kRawString);
  }

  std::string_view input_;
  std::string left_, right_;
  size_t pos_ = 0, start_ = 0;
  bool at_eof_ = false;
  int paren_depth_ = 0;
  int line_ = 1, start_line_ = 1;
  bool inside_action_ = false;
  State state_ = State::kText;
  Item item_;
  bool has_item_ = false;
};

// ---------------------------------------------------------------------------
// Numbers.

char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// strconv.ParseUint(s, 0, 64), ParseInt(s, 0, 64) and ParseFloat(s, 64).
std::optional<uint64_t> ParseUintBase0(std::string_view s) {
  auto v = gofmt::ParseUint(s, 0, 64);
  return v ? std::optional<uint64_t>(*v) : std::nullopt;
}

std::optional<int64_t> ParseIntBase0(std::string_view s) {
  auto v = gofmt::ParseInt(s, 0, 64);
  return v ? std::optional<int64_t>(*v) : std::nullopt;
}

std::optional<double> ParseFloatGo(std::string_view s) {
  auto v = gofmt::ParseFloat(s, 64);
  return v ? std::optional<double>(*v) : std::nullopt;
}

// ---------------------------------------------------------------------------
// The parser.

struct ParseError {
  std::string msg;
};

// Limits parentheses and control structures separately, each to 1000 open levels. Both are parsed
// by recursion, so without a limit deeply nested input could exhaust the call stack.
constexpr int kMaxStackDepth = 1000;

// A recursive descent parser for one source text. It is used once: Run moves the result out, and
// after an error is thrown the counters and cur_ are left as they were, so the object must be
// discarded.
class Parser {
 public:
  Parser(const std::string& name, std::string_view text, const ParseOptions& opts)
      : opts_(opts), src_(std::make_shared<Source>(Source{std::string(text), name})),
        lex_(src_->text, opts.left_delim, opts.right_delim) {
    lex_.break_ok = !HasFunction("break");
    lex_.continue_ok = !HasFunction("continue");
  }

  // Parses the top level and returns the main body together with the trees collected on the way.
  // Definitions are recognised in this loop and nowhere else, so a define nested inside another
  // construct is rejected as an unexpected keyword.
  std::map<std::string, std::shared_ptr<Tree>> Run(const std::string& name) {
    TreeState st;
    st.name = name;
    std::swap(st, cur_);
    auto root = std::make_unique<ListNode>(Peek().pos, src_.get());
    while (Peek().typ != ItemType::kEOF) {
      if (Peek().typ == ItemType::kLeftDelim) {
        Item delim = Next();
        if (NextNonSpace().typ == ItemType::kDefine) {
          ParseDefinition();
          continue;
        }
        // Gives back the delimiter and the token after it, to be read again in that order. A space
        // between the two is lost, which does no harm because Action skips leading spaces.
        Backup2(delim);
      }
      NodePtr n = TextOrAction();
      if (n->type == NodeType::kEnd || n->type == NodeType::kElse) Errorf(fmt::format("unexpected {}", n->String()));
      root->nodes.push_back(std::move(n));
    }
    // The main body goes in last. If a definition of the same name already has content and this
    // body is only whitespace, Add keeps the definition.
    Add(cur_.name, std::move(root));
    return std::move(trees_);
  }

 private:
  // The state that belongs to one template body. Every body starts with `$` as its one known
  // variable and outside any range, whatever surrounds it.
  struct TreeState {
    std::string name;
    std::vector<std::string> vars{"$"};
    int range_depth = 0;
    int action_line = 0;
  };

  bool HasFunction(std::string_view name) const { return opts_.has_function && opts_.has_function(name); }

  // Prefixes the message with the source name and a line, as in "template: page:3: ...". The line
  // is that of the token most recently taken from the lexer.
  [[noreturn]] void Errorf(const std::string& msg) {
    throw ParseError{fmt::format("template: {}:{}: {}", src_->parse_name, token_[0].line, msg)};
  }

  // Token lookahead, as Go's parser keeps it.
  Item& Next() {
    if (peek_count_ > 0) {
      --peek_count_;
    } else {
      token_[0] = lex_.NextItem();
    }
    return token_[peek_count_];
  }
  void Backup() { ++peek_count_; }
  // Puts t1 back in front of the token in slot 0, so two tokens are pending. It expects slot 0 to
  // hold the token that followed t1.
  void Backup2(Item t1) {
    token_[1] = std::move(t1);
    peek_count_ = 2;
  }
  // Makes three tokens pending, read again in the order t2, t1, slot 0.
  void Backup3(Item t2, Item t1) {
    token_[1] = std::move(t1);
    token_[2] = std::move(t2);
    peek_count_ = 3;
  }
  Item& Peek() {
    if (peek_count_ > 0) return token_[peek_count_ - 1];
    peek_count_ = 1;
    token_[0] = lex_.NextItem();
    return token_[0];
  }
  Item NextNonSpace() {
    while (true) {
      Item& t = Next();
      if (t.typ != ItemType::kSpace) return t;
    }
  }
  Item PeekNonSpace() {
    Item t = NextNonSpace();
    Backup();
    return t;
  }

  [[noreturn]] void Unexpected(const Item& token, std::string_view context) {
    if (token.typ == ItemType::kError) {
      std::string extra;
      // Adds where the action began when the error lies on another line. A message such as
      // "unclosed action" already ends in the word, so " in action" is cut from the addition and
      // the result reads "unclosed action started at page:1".
      if (cur_.action_line != 0 && cur_.action_line != token.line) {
        extra = fmt::format(" in action started at {}:{}", src_->parse_name, cur_.action_line);
        if (token.val.ends_with(" action")) extra = extra.substr(std::string_view(" in action").size());
      }
      Errorf(token.String() + extra);
    }
    Errorf(fmt::format("unexpected {} in {}", token.String(), context));
  }

  Item Expect(ItemType expected, std::string_view context) {
    Item t = NextNonSpace();
    if (t.typ != expected) Unexpected(t, context);
    return t;
  }

  Item ExpectOneOf(ItemType e1, ItemType e2, std::string_view context) {
    Item t = NextNonSpace();
    if (t.typ != e1 && t.typ != e2) Unexpected(t, context);
    return t;
  }

  // Registers a body under its name. An empty body may be replaced and does not replace one with
  // content; two bodies with content are an error.
  void Add(const std::string& name, std::unique_ptr<ListNode> root) {
    auto it = trees_.find(name);
    if (it == trees_.end() || IsEmptyTree(it->second->root.get())) {
      auto tree = std::make_shared<Tree>();
      tree->name = name;
      // The tree shares ownership of the source because its nodes carry only raw pointers to it.
      // Nodes must not be used after the last owner of the source is gone.
      tree->src = src_;
      tree->root = std::move(root);
      trees_[name] = std::move(tree);
      return;
    }
    if (!IsEmptyTree(root.get())) Errorf(fmt::format("template: multiple definition of template {}", Quote(name)));
  }

  // Runs after `{{define` has been consumed. The surrounding state is set aside, so variables of
  // the main body are not visible in the definition, and it is put back once the definition is
  // registered.
  void ParseDefinition() {
    TreeState saved = std::move(cur_);
    cur_ = TreeState{};
    const char* context = "define clause";
    Item name = ExpectOneOf(ItemType::kString, ItemType::kRawString, context);
    auto unq = Unquote(name.val);
    if (!unq) Errorf("invalid syntax");
    cur_.name = *unq;
    Expect(ItemType::kRightDelim, context);
    auto [list, end] = ItemList();
    if (end->type != NodeType::kEnd) Errorf(fmt::format("unexpected {} in {}", end->String(), context));
    Add(cur_.name, std::move(list));
    cur_ = std::move(saved);
  }

  // Collects nodes up to an `{{end}}` or `{{else}}` and returns that node beside the list, leaving
  // the caller to decide whether it fits. Input that ends first is an error, so an unclosed
  // construct is caught here.
  std::pair<std::unique_ptr<ListNode>, NodePtr> ItemList() {
    auto list = std::make_unique<ListNode>(PeekNonSpace().pos, src_.get());
    while (PeekNonSpace().typ != ItemType::kEOF) {
      NodePtr n = TextOrAction();
      if (n->type == NodeType::kEnd || n->type == NodeType::kElse) return {std::move(list), std::move(n)};
      list->nodes.push_back(std::move(n));
    }
    Errorf("unexpected EOF");
  }

  NodePtr TextOrAction() {
    Item token = NextNonSpace();
    switch (token.typ) {
      case ItemType::kText:
        return std::make_unique<TextNode>(token.pos, src_.get(), token.val);
      case ItemType::kLeftDelim: {
        int saved = cur_.action_line;
        cur_.action_line = token.line;
        NodePtr n = Action();
        cur_.action_line = saved == 0 ? 0 : 0;
        return n;
      }
      default:
        Unexpected(token, "input");
    }
  }

  NodePtr Action() {
    Item token = NextNonSpace();
    switch (token.typ) {
      case ItemType::kBlock: return BlockControl();
      case ItemType::kBreak: return LoopControl(NodeType::kBreak, token, "{{break}}");
      case ItemType::kContinue: return LoopControl(NodeType::kContinue, token, "{{continue}}");
      case ItemType::kElse: return ElseControl();
      case ItemType::kEnd: return EndControl();
      case ItemType::kIf: return Control(NodeType::kIf, "if");
      case ItemType::kRange: return Control(NodeType::kRange, "range");
      case ItemType::kTemplate: return TemplateControl();
      case ItemType::kWith: return Control(NodeType::kWith, "with");
      default: break;
    }
    // No control keyword matched, so the token is handed back and becomes the start of the
    // pipeline.
    Backup();
    Item t = Peek();
    auto pipe = Pipeline("command", ItemType::kRightDelim);
    return std::make_unique<ActionNode>(t.pos, src_.get(), t.line, std::move(pipe));
  }

  NodePtr LoopControl(NodeType type, const Item& kw, const char* context) {
    Item token = NextNonSpace();
    if (token.typ != ItemType::kRightDelim) Unexpected(token, context);
    // range_depth counts the ranges open in the current template body. A block inside a range
    // starts again at 0, so a `{{break}}` directly in that block is refused.
    if (cur_.range_depth == 0) Errorf(fmt::format("{} outside {{{{range}}}}", context));
    return std::make_unique<LoopControlNode>(type, kw.pos, src_.get(), kw.line);
  }

  // For `{{else if` and `{{else with` the keyword is left unread, and Control finds it there and
  // continues with a nested branch. Otherwise the delimiter must follow at once.
  NodePtr ElseControl() {
    Item peek = PeekNonSpace();
    if (peek.typ == ItemType::kIf || peek.typ == ItemType::kWith) {
      return std::make_unique<ElseNode>(peek.pos, src_.get(), peek.line);
    }
    Item token = Expect(ItemType::kRightDelim, "else");
    return std::make_unique<ElseNode>(token.pos, src_.get(), token.line);
  }

  NodePtr EndControl() {
    Item token = Expect(ItemType::kRightDelim, "end");
    return std::make_unique<EndNode>(token.pos, src_.get());
  }

  // Parses an if, range or with after its keyword: pipeline, body, optional else part and the
  // closing end. One end closes a whole chain of else-ifs, because the innermost nested call
  // consumes it.
  NodePtr Control(NodeType type, const char* context) {
    if (++nesting_ > kMaxStackDepth) Errorf("max expression depth exceeded");
    size_t nvars = cur_.vars.size();
    auto node = std::make_unique<BranchNode>(type, 0, src_.get(), 0);
    node->pipe = Pipeline(context, ItemType::kRightDelim);
    node->pos = node->pipe->pos;
    node->line = node->pipe->line;
    if (type == NodeType::kRange) ++cur_.range_depth;
    auto [list, next] = ItemList();
    // The depth drops before the else part is parsed. That part is not repeated, so a `{{break}}`
    // in it is valid only if an outer range is open.
    if (type == NodeType::kRange) --cur_.range_depth;
    node->list = std::move(list);
    if (next->type == NodeType::kElse) {
      // A keyword can be next only when ElseControl left it unread, since after a plain `{{else}}`
      // the lexer is back in text. Pairs that do not match, such as `{{else with}}` under an if,
      // fall to the last branch, where ItemList rejects the keyword.
      if (type == NodeType::kIf && Peek().typ == ItemType::kIf) {
        Next();
        node->else_list = std::make_unique<ListNode>(next->pos, src_.get());
        node->else_list->nodes.push_back(Control(NodeType::kIf, "if"));
      } else if (type == NodeType::kWith && Peek().typ == ItemType::kWith) {
        Next();
        node->else_list = std::make_unique<ListNode>(next->pos, src_.get());
        node->else_list->nodes.push_back(Control(NodeType::kWith, "with"));
      } else {
        auto [else_list, end] = ItemList();
        if (end->type != NodeType::kEnd) Errorf(fmt::format("expected end; found {}", end->String()));
        node->else_list = std::move(else_list);
      }
    }
    // Ends the scope: variables declared in the pipeline, the body or the else part are forgotten.
    // They are still known while the else part is parsed.
    cur_.vars.resize(nvars);
    --nesting_;
    return node;
  }

  std::string ParseTemplateName(const Item& token, std::string_view context) {
    if (token.typ == ItemType::kString || token.typ == ItemType::kRawString) {
      auto s = Unquote(token.val);
      if (!s) Errorf("invalid syntax");
      return *s;
    }
    Unexpected(token, context);
  }

  NodePtr TemplateControl() {
    const char* context = "template clause";
    Item token = NextNonSpace();
    std::string name = ParseTemplateName(token, context);
    std::unique_ptr<PipeNode> pipe;
    // The argument is optional: `{{template "a"}}` leaves pipe null, which the printing code
    // allows for.
    if (NextNonSpace().typ != ItemType::kRightDelim) {
      Backup();
      pipe = Pipeline(context, ItemType::kRightDelim);
    }
    return std::make_unique<TemplateNode>(token.pos, src_.get(), token.line, std::move(name), std::move(pipe));
  }

  // A block defines a template and uses it in the same place: `{{block "a" .X}}y{{end}}` registers
  // "a" with the body "y" and returns the node for `{{template "a" .X}}`. The pipeline is parsed
  // before the state is replaced because it belongs to the surrounding scope, while the body gets
  // its own.
  NodePtr BlockControl() {
    const char* context = "block clause";
    Item token = NextNonSpace();
    std::string name = ParseTemplateName(token, context);
    auto pipe = Pipeline(context, ItemType::kRightDelim);
    if (++nesting_ > kMaxStackDepth) Errorf("max expression depth exceeded");
    TreeState saved = std::move(cur_);
    cur_ = TreeState{};
    cur_.name = name;
    auto [list, end] = ItemList();
    if (end->type != NodeType::kEnd) Errorf(fmt::format("unexpected {} in {}", end->String(), context));
    Add(name, std::move(list));
    cur_ = std::move(saved);
    --nesting_;
    return std::make_unique<TemplateNode>(token.pos, src_.get(), token.line, std::move(name), std::move(pipe));
  }

  // Parses optional variable declarations and then commands until the end token, which it
  // consumes. The end is the right delimiter for an action and the right parenthesis for a nested
  // pipeline. The context names the construct in messages, and "range" also permits two variables.
  std::unique_ptr<PipeNode> Pipeline(std::string_view context, ItemType end) {
    Item token = PeekNonSpace();
    auto pipe = std::make_unique<PipeNode>(token.pos, src_.get(), token.line);
  decls:
    if (Item v = PeekNonSpace(); v.typ == ItemType::kVariable) {
      Next();
      // Keeps the token right after the variable, because the next call discards a space. If no
      // declaration follows, that space must be given back: in `$x .Y` it separates two arguments,
      // and without it Operand would join them into `$x.Y`.
      Item token_after = Peek();
      Item next = PeekNonSpace();
      if (next.typ == ItemType::kAssign || next.typ == ItemType::kDeclare) {
        pipe->is_assign = next.typ == ItemType::kAssign;
        NextNonSpace();
        pipe->decl.push_back(std::make_unique<VariableNode>(v.pos, src_.get(), v.val));
        cur_.vars.push_back(v.val);
      } else if (next.typ == ItemType::kChar && next.val == ",") {
        NextNonSpace();
        pipe->decl.push_back(std::make_unique<VariableNode>(v.pos, src_.get(), v.val));
        cur_.vars.push_back(v.val);
        // A comma is accepted once, and only in a range. For `$i, $v := .L` the first pass stores
        // `$i` and jumps back, and the second stores `$v` and meets the `:=`. A second comma finds
        // two declarations and is an error.
        if (context == "range" && pipe->decl.size() < 2) {
          switch (PeekNonSpace().typ) {
            case ItemType::kVariable:
            case ItemType::kRightDelim:
            case ItemType::kRightParen:
              goto decls;
            default:
              Errorf("range can only initialize variables");
          }
        }
        Errorf(fmt::format("too many declarations in {}", context));
      } else if (token_after.typ == ItemType::kSpace) {
        Backup3(v, token_after);
      } else {
        Backup2(v);
      }
    }
    while (true) {
      Item t = NextNonSpace();
      if (t.typ == end) {
        CheckPipeline(*pipe, context);
        return pipe;
      }
      switch (t.typ) {
        case ItemType::kBool:
        case ItemType::kCharConstant:
        case ItemType::kComplex:
        case ItemType::kDot:
        case ItemType::kField:
        case ItemType::kIdentifier:
        case ItemType::kNumber:
        case ItemType::kNil:
        case ItemType::kRawString:
        case ItemType::kString:
        case ItemType::kVariable:
        case ItemType::kLeftParen:
          // The token is handed back because Command reads its operands from the start. Command
          // also consumes the `|` that ends it, so the next turn of the loop begins at the
          // following stage.
          Backup();
          pipe->cmds.push_back(Command());
          break;
        default:
          Unexpected(t, context);
      }
    }
  }

  // Rejects a pipeline without commands and a constant in a later stage. A later stage receives
  // the previous result as an argument, so it must be something callable: `{{.X | 3}}` fails,
  // naming stage 2. Reading args[0] relies on Command refusing an empty command.
  void CheckPipeline(const PipeNode& pipe, std::string_view context) {
    if (pipe.cmds.empty()) Errorf(fmt::format("missing value for {}", context));
    for (size_t i = 1; i < pipe.cmds.size(); ++i) {
      switch (pipe.cmds[i]->args[0]->type) {
        case NodeType::kBool:
        case NodeType::kDot:
        case NodeType::kNil:
        case NodeType::kNumber:
        case NodeType::kString:
          Errorf(fmt::format("non executable command in pipeline stage {}", i + 1));
        default:
          break;
      }
    }
  }

  // Collects operands separated by spaces, so `printf "%d" .N` gives three. A pipe is consumed,
  // while a right delimiter or parenthesis is left for Pipeline to compare with the end it
  // expects.
  std::unique_ptr<CommandNode> Command() {
    auto cmd = std::make_unique<CommandNode>(PeekNonSpace().pos, src_.get());
    while (true) {
      PeekNonSpace();
      NodePtr operand = Operand();
      // A space before the end of the command leads to one more turn with no operand, as in `{{.X
      // }}`. Term then gives the token back and the null result is skipped.
      if (operand) cmd->args.push_back(std::move(operand));
      Item& token = Next();
      switch (token.typ) {
        case ItemType::kSpace:
          continue;
        case ItemType::kRightDelim:
        case ItemType::kRightParen:
          Backup();
          break;
        case ItemType::kPipe:
          break;
        default:
          Unexpected(Item(token), "operand");
      }
      break;
    }
    if (cmd->args.empty()) Errorf("empty command");
    return cmd;
  }

  // Reads a term and joins the fields that follow it without a space. `.A.B` becomes one FieldNode
  // and `$x.a` one VariableNode, while a parenthesized pipeline or a function name gets a
  // ChainNode. Constants, nil and the dot cannot take fields.
  NodePtr Operand() {
    NodePtr node = Term();
    if (!node) return nullptr;
    if (Peek().typ == ItemType::kField) {
      auto chain = std::make_unique<ChainNode>(Peek().pos, src_.get(), nullptr);
      while (Peek().typ == ItemType::kField) {
        std::string f = Next().val;
        // Drops the leading dot of the field token; the branches below and ChainNode's printing
        // put it back.
        chain->field.push_back(f.substr(1));
      }
      switch (node->type) {
        case NodeType::kField: {
          std::string text = node->String();
          for (const auto& f : chain->field) text += "." + f;
          return std::make_unique<FieldNode>(chain->pos, src_.get(), text);
        }
        case NodeType::kVariable: {
          std::string text = node->String();
          for (const auto& f : chain->field) text += "." + f;
          return std::make_unique<VariableNode>(chain->pos, src_.get(), text);
        }
        case NodeType::kBool:
        case NodeType::kString:
        case NodeType::kNumber:
        case NodeType::kNil:
        case NodeType::kDot:
          Errorf(fmt::format("unexpected . after term {}", Quote(node->String())));
        default:
          chain->node = std::move(node);
          return chain;
      }
    }
    return node;
  }

  // Reads one operand without trailing fields. A token that cannot begin a term is given back and
  // null returned, so that Command can judge it.
  NodePtr Term() {
    Item token = NextNonSpace();
    switch (token.typ) {
      case ItemType::kIdentifier:
        // Names are checked while parsing, so an unknown function fails even in a branch that
        // would not run.
        if (!HasFunction(token.val)) Errorf(fmt::format("function {} not defined", Quote(token.val)));
        return std::make_unique<IdentifierNode>(token.pos, src_.get(), token.val);
      case ItemType::kDot:
        return std::make_unique<DotNode>(token.pos, src_.get());
      case ItemType::kNil:
        return std::make_unique<NilNode>(token.pos, src_.get());
      case ItemType::kVariable:
        return UseVar(token.pos, token.val);
      case ItemType::kField:
        return std::make_unique<FieldNode>(token.pos, src_.get(), token.val);
      case ItemType::kBool:
        return std::make_unique<BoolNode>(token.pos, src_.get(), token.val == "true");
      case ItemType::kCharConstant:
      case ItemType::kComplex:
      case ItemType::kNumber:
        return NewNumber(token);
      case ItemType::kLeftParen: {
        if (stack_depth_ >= kMaxStackDepth) Errorf("max expression depth exceeded");
        ++stack_depth_;
        auto p = Pipeline("parenthesized pipeline", ItemType::kRightParen);
        --stack_depth_;
        return p;
      }
      case ItemType::kString:
      case ItemType::kRawString: {
        auto s = Unquote(token.val);
        if (!s) Errorf("invalid syntax");
        return std::make_unique<StringNode>(token.pos, src_.get(), token.val, *s);
      }
      default:
        break;
    }
    Backup();
    return nullptr;
  }

  // Accepts the variable only if its name is in scope; the scope holds `$` and the names declared
  // so far in this body whose control structure is still open.
  NodePtr UseVar(int pos, const std::string& name) {
    auto v = std::make_unique<VariableNode>(pos, src_.get(), name);
    for (const auto& n : cur_.vars) {
      if (n == v->ident[0]) return v;
    }
    Errorf(fmt::format("undefined variable {}", Quote(v->ident[0])));
  }

  // Stores the constant in every numeric form that can hold it. "5" is an int, a uint and a float,
  // "-3" an int and a float, "1.5" only a float, and "1e3" all three with the value 1000.
  NodePtr NewNumber(const Item& token) {
    const std::string& text = token.val;
    auto n = std::make_unique<NumberNode>(token.pos, src_.get(), text);
    if (token.typ == ItemType::kCharConstant) {
      auto r = CharConstant(text);
      if (!r) Errorf(r.error());
      n->int64 = *r;
      n->uint64 = static_cast<uint64_t>(*r);
      n->float64 = static_cast<double>(*r);
      n->is_int = n->is_uint = n->is_float = true;
      return n;
    }
    if (token.typ == ItemType::kComplex) {
      // "1+2i": a real part, a signed imaginary part, then 'i'.
      size_t k = text.size() - 1;
      while (k > 0 && !((text[k] == '+' || text[k] == '-') && !IsExponentMark(text[k - 1]))) --k;
      // k is at the sign between the two parts; signs after an exponent mark were passed over. In
      // "1e+2-3e-4i" the scan from the end skips the "-" at 7 and stops at 4, giving "1e+2" and
      // "-3e-4".
      const std::string_view re = std::string_view(text).substr(0, k);
      const std::string_view im = std::string_view(text).substr(k, text.size() - 1 - k);
      if (k == 0 || im.size() < 2) Errorf("syntax error scanning complex number");
      for (std::string_view part : {re, im}) {
        if (!ParseFloatGo(part)) Errorf(fmt::format("strconv.ParseFloat: parsing {}: invalid syntax", Quote(part)));
      }
      SetComplex(*n, *ParseFloatGo(re), *ParseFloatGo(im));
      return n;
    }
    // An imaginary constant ("2i") is complex, even when it is zero.
    if (!text.empty() && text.back() == 'i') {
      // The text before the `i` is the imaginary part, and the real part is 0.
      if (auto f = ParseFloatGo(std::string_view(text).substr(0, text.size() - 1))) {
        SetComplex(*n, 0, *f);
        return n;
      }
    }
    auto u = ParseUintBase0(text);
    if (u) {
      n->is_uint = true;
      n->uint64 = *u;
    }
    auto i = ParseIntBase0(text);
    if (i) {
      n->is_int = true;
      n->int64 = *i;
      // "-0" is zero, but its sign is not accepted in an unsigned number, so the uint form is
      // filled in here.
      if (*i == 0) {
        n->is_uint = true;
        n->uint64 = 0;
      }
    }
    if (n->is_int) {
      n->is_float = true;
      n->float64 = static_cast<double>(n->int64);
    } else if (n->is_uint) {
      n->is_float = true;
      n->float64 = static_cast<double>(n->uint64);
    } else if (auto f = ParseFloatGo(text)) {
      // A plain run of digits that fits neither integer type but parses as a float is too large,
      // as with 18446744073709551616. It is refused instead of being quietly rounded to a float.
      if (text.find_first_of(".eEpP") == std::string::npos) Errorf(fmt::format("integer overflow: {}", Quote(text)));
      n->is_float = true;
      n->float64 = *f;
      // The bounds are -2^63 and 2^63, and the upper one is excluded because int64 ends one below
      // it. The range test has to come before the cast, which is undefined for values outside it.
      // The comparison after the cast then rejects fractions such as 1.5.
      if (*f >= -9.2233720368547758e18 && *f < 9.2233720368547758e18 && static_cast<double>(static_cast<int64_t>(*f)) == *f) {
        n->is_int = true;
        n->int64 = static_cast<int64_t>(*f);
      }
      if (*f >= 0 && *f < 1.8446744073709552e19 && static_cast<double>(static_cast<uint64_t>(*f)) == *f) {
        n->is_uint = true;
        n->uint64 = static_cast<uint64_t>(*f);
      }
    }
    if (!n->is_int && !n->is_uint && !n->is_float) Errorf(fmt::format("illegal number syntax: {}", Quote(text)));
    return n;
  }

  static bool IsExponentMark(char c) { return c == 'e' || c == 'E' || c == 'p' || c == 'P'; }

  // A complex constant: also a float, int and uint when its imaginary part is
  // zero and its real part fits.
  static void SetComplex(NumberNode& n, double re, double im) {
    n.is_complex = true;
    n.real = re;
    n.imag = im;
    // A non-zero imaginary part leaves the complex form as the only one. "2+0i" continues and is
    // also a float, an int and a uint with the value 2.
    n.is_float = im == 0;
    if (!n.is_float) return;
    n.float64 = re;
    if (re >= -9.2233720368547758e18 && re < 9.2233720368547758e18 && static_cast<double>(static_cast<int64_t>(re)) == re) {
      n.is_int = true;
      n.int64 = static_cast<int64_t>(re);
    }
    if (re >= 0 && re < 1.8446744073709552e19 && static_cast<double>(static_cast<uint64_t>(re)) == re) {
      n.is_uint = true;
      n.uint64 = static_cast<uint64_t>(re);
    }
  }

  // The rune a character constant denotes ('a', '\n', '\x41', '\u00e9'), or
  // the error Go reports: "invalid syntax" for a bad first character,
  // "malformed character constant: 'xx'" when more follows it.
  static std::expected<int64_t, std::string> CharConstant(std::string_view text) {
    std::string_view body = text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string_view();
    size_t first = 0;  // the length of the first character's text
    if (!body.empty() && body[0] != '\\') {
      first = static_cast<size_t>(DecodeRune(body).second);
    } else if (body.size() >= 2) {
      const char e = body[1];
      first = e == 'x' ? 4 : e == 'u' ? 6 : e == 'U' ? 10 : (e >= '0' && e <= '7') ? 4 : 2;
    }
    if (first == 0 || first > body.size()) return std::unexpected(std::string("invalid syntax"));
    // Checks the first character on its own by closing the quote right after it. This separates
    // the two errors: `'ab'` starts with a valid character and is malformed, while an unknown
    // escape is invalid syntax.
    auto r = CharConstantRune(std::string(text.substr(0, 1 + first)) + "'");
    if (!r) return std::unexpected(std::string("invalid syntax"));
    if (first < body.size()) return std::unexpected(fmt::format("malformed character constant: {}", text));
    return *r;
  }

  // Returns the value of a constant holding one character. Hexadecimal and octal escapes are
  // computed from their digits, so `'\x41'` is 4 * 16 + 1 = 65 and `'\xff'` is 255; other forms go
  // through Unquote.
  static std::optional<int64_t> CharConstantRune(std::string_view text) {
    if (text.size() < 3 || text.front() != '\'' || text.back() != '\'') return std::nullopt;
    std::string_view body = text.substr(1, text.size() - 2);
    if (body.size() == 4 && body[0] == '\\' && body[1] == 'x') {
      int v = 0;
      for (char c : body.substr(2)) {
        int h = (c >= '0' && c <= '9') ? c - '0' : (Lower(c) >= 'a' && Lower(c) <= 'f') ? Lower(c) - 'a' + 10 : -1;
        if (h < 0) return std::nullopt;
        v = v * 16 + h;
      }
      return v;
    }
    if (body.size() == 4 && body[0] == '\\' && body[1] >= '0' && body[1] <= '7') {
      int v = 0;
      for (char c : body.substr(1)) {
        if (c < '0' || c > '7') return std::nullopt;
        v = v * 8 + (c - '0');
      }
      // Three octal digits can exceed a byte: `\377` is 255 and accepted, `\400` is 256 and not.
      if (v > 255) return std::nullopt;
      return v;
    }
    auto s = Unquote(text);
    if (!s || s->empty()) return std::nullopt;
    auto [r, w] = DecodeRune(*s);
    // The first rune must cover the whole unquoted text, so that exactly one character is
    // accepted.
    if (static_cast<size_t>(w) != s->size()) return std::nullopt;
    return static_cast<int64_t>(r);
  }

  const ParseOptions& opts_;
  // Must be declared before lex_, since members are initialised in this order and the lexer takes
  // a view of the text held here.
  std::shared_ptr<Source> src_;
  Lexer lex_;
  Item token_[3];
  int peek_count_ = 0;
  TreeState cur_;
  int stack_depth_ = 0;
  int nesting_ = 0;
  std::map<std::string, std::shared_ptr<Tree>> trees_;
};

}  // namespace

Result<std::map<std::string, std::shared_ptr<Tree>>> ParseText(const std::string& name, std::string_view text,
                                                                const ParseOptions& opts) {
  // Turns the parser's exception into a failed Result that carries the complete message. Only
  // ParseError is caught, so other exceptions pass through to the caller. No partial trees are
  // returned on failure, even if some definitions had already been parsed.
  try {
    Parser p(name, text, opts);
    return p.Run(name);
  } catch (const ParseError& e) {
    return Fail(e.msg);
  }
}

}  // namespace qo::lib_template
