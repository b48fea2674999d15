/*
 * Turns the words of a command line into a path of nodes and parameters and takes it through fixed
 * stages. Trace builds the path and tries each value, Reset fills the model from environment and
 * defaults, and Apply replays the path so that the command line wins. Validate checks the outcome,
 * and hooks of the path's nodes run between these stages. The Context carries the path and later
 * runs the selected command, but the values live in the parser's model, so the parser must outlive
 * it.
 */
#include "lib/cli/parser.h"
#include "lib/fs/fs.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

namespace qo::cli {

namespace {

Error UsageError(std::string message) {
  return Error::Make(std::move(message), {}, kParseError, kStatusUsage);
}
Error UsageError(const Error& cause) {
  return Error::Make(cause.Message(), {cause}, kParseError, kStatusUsage);
}
// A failure of a hook or of reset/apply: status 1 whatever the cause carried.
Error StageError(const Error& cause) {
  // An exit request passes unchanged, since wrapping it would replace the status given to
  // Context::Exit with kStatusFailure. Kinds are compared by address.
  if (&cause.Kind() == &kExited) return cause;
  return Error::Make(cause.Message(), {cause}, cause.Kind(), kStatusFailure);
}

std::string FlagName(const Param& p) { return p.positional ? "<" + p.name + ">" : "--" + p.name; }

std::string Quoted(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += "\"" + items[i] + "\"";
  }
  return out;
}

void VisitParams(Node& n, const std::function<void(Param&)>& fn) {
  for (auto& f : n.flags) fn(*f);
  for (auto& p : n.positionals) fn(*p);
  if (n.argument) fn(*n.argument);
  for (auto& c : n.children) VisitParams(*c, fn);
}

std::vector<Node*> PathNodes(const Context& ctx) {
  std::vector<Node*> out;
  for (const PathElement& el : ctx.Path()) {
    if (el.node) out.push_back(el.node);
  }
  return out;
}

// The help flag's value: a boolean that stores nothing (the flag acts at its
// place in the path).
class HelpValue final : public Value {
 public:
  Status Set(std::optional<std::string_view> text) override {
    // The text is only checked; the parsed value is dropped, and a word that ParseBool rejects
    // fails.
    if (text) QO_TRY(ParseBool(*text));
    return Ok();
  }
  void Clear() override {}
  bool IsBool() const override { return true; }
};

}  // namespace

std::string TypeName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type.name();
  std::free(name);
  return out;
}

std::string ExecutableName() {
  auto path = fs::Executable();
  return path ? fs::Base(*path) : "qo";
}

// ---- Context ----

Context::Context(Parser& parser, std::vector<std::string> args) : parser_(&parser), args_(std::move(args)) {}

// Searches backwards because flags given after a command follow it in the path. With an empty path
// the root is the answer.
Node* Context::Selected() const {
  for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
    if (it->node) return it->node;
  }
  return &parser_->Model();
}

Status Context::Run() {
  Node* sel = Selected();
  if (!sel->run) {
    return Fail(Errorf("no command selected"));
  }
  return sel->run(*this, *sel);
}

Status Context::PrintHelp() {
  HelpOptions options;
  if (parser_->options().help) return parser_->options().help(options, *this);
  return DefaultHelpPrinter(options, *this);
}

// Returns only when the options supply an exit function that itself returns. The error then
// carries the status up through the callers, which must stop on it.
Error Context::Exit(int status) {
  if (parser_->options().exit) {
    parser_->options().exit(status);
  } else {
    std::fflush(nullptr);
    std::exit(status);
  }
  return Error::Make(fmt::format("exit {}", status), {}, kExited, status);
}

std::FILE* Context::Stdout() const { return parser_->options().out; }
std::FILE* Context::Stderr() const { return parser_->options().err; }

// ---- Parser ----

Parser::Parser(std::unique_ptr<Node> model, Options options)
    : model_(std::move(model)), options_(std::move(options)) {
  if (options_.name.empty()) options_.name = ExecutableName();
  model_->name = options_.name;
  auto help = std::make_unique<Param>();
  help->name = "help";
  help->short_name = 'h';
  help->help = "Show context-sensitive help.";
  help->is_help = true;
  help->node = model_.get();
  help->value = std::make_unique<HelpValue>();
  // The raw pointer stays good after the move below, as the Param itself stays in place. On the
  // root the flag is found from every node, since lookups climb the parents.
  help_flag_ = help.get();
  model_->flags.insert(model_->flags.begin(), std::move(help));
}

std::optional<std::string> Parser::Getenv(const std::string& name) const {
  // A supplied lookup replaces the process environment entirely; a miss there does not fall back
  // to std::getenv.
  if (options_.getenv) return options_.getenv(name);
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// Groups in the options win over those in the tree, which is searched depth first, each node
// before its children.
const Group* Parser::FindGroup(std::string_view key) const {
  for (const Group& g : options_.groups) {
    if (g.key == key) return &g;
  }
  std::function<const Group*(const Node&)> find = [&](const Node& n) -> const Group* {
    for (const Group& g : n.groups) {
      if (g.key == key) return &g;
    }
    for (const auto& c : n.children) {
      if (const Group* g = find(*c)) return g;
    }
    return nullptr;
  };
  return find(*model_);
}

// Gathers the faults of the expanded nodes into one error instead of stopping at the first. Other
// nodes are checked when Expand declares them.
Status Parser::CheckModel() {
  std::vector<Error> errs;
  std::function<void(const Node&)> check = [&](const Node& n) {
    for (Error& e : CheckFlags(n)) errs.push_back(std::move(e));
    for (const auto& c : n.children) {
      if (c->Expanded()) check(*c);
    }
  };
  check(*model_);
  if (auto err = Join(errs)) return Fail(*err);
  return Ok();
}

// The order of stages matters. Help acts in the before_reset stage, so it works while required
// flags are missing, but an unknown flag fails earlier, in Trace. At before_reset the parameters
// hold what Trace set, at before_apply the environment and default values, and at after_apply the
// final, validated ones.
Result<std::unique_ptr<Context>> Parser::Parse(std::vector<std::string> args) {
  auto ctx = std::make_unique<Context>(*this, std::move(args));
  for (const auto& bind : options_.bindings) bind(ctx->bindings());
  if (auto st = Trace(*ctx); !st) return Fail(st.error());
  if (auto st = RunHooks(*ctx, &Node::before_reset, true); !st) return Fail(st.error());
  if (auto st = Reset(*ctx); !st) return Fail(st.error());
  if (auto st = RunHooks(*ctx, &Node::before_apply, false); !st) return Fail(st.error());
  if (auto st = Apply(*ctx); !st) return Fail(st.error());
  if (auto st = Validate(*ctx); !st) return Fail(st.error());
  if (auto st = RunHooks(*ctx, &Node::after_apply, false); !st) return Fail(st.error());
  return ctx;
}

// Reads the words from left to right; node is the innermost node entered so far and pos_index its
// next positional to fill. Values are set here to catch bad text early: the set and given marks
// stay untouched, and Reset clears the values again.
Status Parser::Trace(Context& ctx) {
  auto& path = ctx.MutablePath();
  path.clear();
  path.push_back({model_.get()});
  Node* node = model_.get();
  size_t pos_index = 0;
  bool flags_ok = true;
  const auto& args = ctx.Args();

  // Finds a flag by long name on the nodes of the path so far.
  auto find_long = [&](std::string_view name, bool& negated) -> Param* {
    // Climbing from the current node lets an ancestor's flag come after the sub-command, while a
    // command's own flag is unknown before the command's name.
    for (Node* n = node; n; n = n->parent) {
      for (auto& f : n->flags) {
        if (f->name == name) return f.get();
        for (const auto& a : f->aliases) {
          if (a == name) return f.get();
        }
        if (f->value->IsBool() && f->negatable) {
          std::string neg = f->negation_word.empty() ? "no-" + f->name : f->negation_word;
          if (neg == name) {
            negated = true;
            return f.get();
          }
        }
      }
    }
    return nullptr;
  };
  auto find_short = [&](char c) -> Param* {
    for (Node* n = node; n; n = n->parent) {
      for (auto& f : n->flags) {
        if (f->short_name == c) return f.get();
      }
    }
    return nullptr;
  };
  auto set_flag = [&](Param* f, std::optional<std::string> text, bool negated) -> Status {
    std::optional<std::string_view> v;
    if (negated) {
      v = "false";
    } else if (text) {
      v = *text;
    }
    // v points into text, so Set has to run before text is moved into the path.
    if (auto st = f->value->Set(v); !st) {
      return Fail(UsageError(Errorf("{}: {}", FlagName(*f), st.error().Message())));
    }
    path.push_back({nullptr, f, std::move(text), negated});
    return Ok();
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& tok = args[i];
    // Later words are positional even with a leading dash, and a second "--" is an ordinary word.
    if (flags_ok && tok == "--") {
      flags_ok = false;
      continue;
    }
    if (flags_ok && tok.size() > 2 && tok.starts_with("--")) {
      std::string body = tok.substr(2);
      std::optional<std::string> value;
      // Only the first '=' splits: --set=a=b gives "set" and "a=b". With --name= the value is
      // empty but present, so the next word is not taken.
      if (auto eq = body.find('='); eq != std::string::npos) {
        value = body.substr(eq + 1);
        body = body.substr(0, eq);
      }
      bool negated = false;
      Param* f = find_long(body, negated);
      if (!f) return Fail(UsageError(Errorf("unknown flag --{}", body)));
      if (negated && value) return Fail(UsageError(Errorf("unexpected value for --{}", body)));
      // A bool or counter flag takes a value only through '=', so in "--force no" the "no" stays a
      // separate word. Other flags take the next word whatever it looks like, even "--".
      if (!f->value->IsBool() && !f->value->IsCounter() && !value) {
        if (i + 1 >= args.size()) return Fail(UsageError(Errorf("--{}: expected a value", f->name)));
        value = args[++i];
      }
      QO_TRY(set_flag(f, std::move(value), negated));
      continue;
    }
    // A lone "-" is not a flag and falls through to the positionals. In -vn5, with v a bool and n
    // taking a value, v is set first and n gets "5"; an n at the end takes the next word.
    if (flags_ok && tok.size() > 1 && tok[0] == '-') {
      for (size_t j = 1; j < tok.size(); ++j) {
        Param* f = find_short(tok[j]);
        if (!f) return Fail(UsageError(Errorf("unknown flag -{}", tok[j])));
        if (f->value->IsBool() || f->value->IsCounter()) {
          QO_TRY(set_flag(f, std::nullopt, false));
          continue;
        }
        std::string value;
        if (j + 1 < tok.size()) {
          value = tok.substr(j + 1);
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return Fail(UsageError(Errorf("--{}: expected a value", f->name)));
        }
        QO_TRY(set_flag(f, std::move(value), false));
        break;
      }
      continue;
    }
    // Positional word.
    if (pos_index < node->positionals.size()) {
      // Positionals come before children: a node that declares both reaches its child commands
      // only after its positionals are filled.
      Param* p = node->positionals[pos_index].get();
      if (auto st = p->value->Set(tok); !st) {
        return Fail(UsageError(Errorf("<{}>: {}", p->name, st.error().Message())));
      }
      path.push_back({nullptr, p, tok});
      // A list or map keeps its place and so takes all later positional words.
      if (!p->value->IsList() && !p->value->IsMap()) ++pos_index;
      continue;
    }
    if (Node* child = node->FindChild(tok)) {
      // The members must exist before the next word is read, as it may be a flag, argument or
      // child of this command.
      QO_TRY(child->Expand());
      path.push_back({child});
      node = child;
      pos_index = 0;
      continue;
    }
    // Reached only when no command matched, so a value equal to a sibling command's name or alias
    // selects that command instead.
    if (Node* arg = node->ArgumentChild()) {
      if (auto st = arg->argument->value->Set(tok); !st) {
        return Fail(UsageError(Errorf("<{}>: {}", arg->name, st.error().Message())));
      }
      path.push_back({arg, arg->argument.get(), tok});
      node = arg;
      pos_index = 0;
      continue;
    }
    return Fail(UsageError(Errorf("unexpected argument {}", tok)));
  }
  return Ok();
}

Status Parser::RunHooks(Context& ctx, Hook Node::*hook, bool reset_stage) {
  // Index-based: hooks may not change the path, but keep it safe.
  for (size_t i = 0; i < ctx.Path().size(); ++i) {
    const PathElement el = ctx.Path()[i];
    // Help acts at its place in the path: for "add --help", the before_reset hooks of the root and
    // of add have run by now. Exit may return, and its error then ends Parse.
    if (reset_stage && el.param && el.param->is_help) {
      if (auto st = ctx.PrintHelp(); !st) return Fail(StageError(st.error()));
      return Fail(ctx.Exit(0));
    }
    if (!el.node || !(el.node->*hook)) continue;
    if (auto st = (el.node->*hook)(ctx, *el.node); !st) return Fail(StageError(st.error()));
  }
  return Ok();
}

Status Parser::Reset(Context& ctx) {
  (void)ctx;
  Status result = Ok();
  VisitParams(*model_, [&](Param& p) {
    // Clearing goes on after a failure so that no parameter keeps a value from Trace; only the
    // filling stops, and the first error is kept.
    p.value->Clear();
    p.set = false;
    p.given = false;
    if (!result) return;
    for (const std::string& env : p.envs) {
      auto v = Getenv(env);
      // An empty variable counts as unset: with A="" and B="5" declared in that order, B supplies
      // the value.
      if (!v || v->empty()) continue;
      if (auto st = p.value->Set(*v); !st) {
        result = Fail(StageError(Errorf("{}: ${}: {}", FlagName(p), env, st.error().Message())));
        return;
      }
      p.set = true;
      return;
    }
    // Reached when no variable supplied a value. The set mark stays false, so a default does not
    // satisfy a required flag.
    if (p.default_value) {
      if (auto st = p.value->Set(*p.default_value); !st) {
        result = Fail(StageError(Errorf("{}: default value: {}", FlagName(p), st.error().Message())));
      }
    }
  });
  return result;
}

Status Parser::Apply(Context& ctx) {
  // Values given on the command line replace environment and default values;
  // accumulating values (lists, maps, counters) start again from empty.
  std::set<Param*> cleared;
  for (const PathElement& el : ctx.Path()) {
    if (!el.param) continue;
    Param* p = el.param;
    // The insert succeeds only on the first occurrence, so --tag a --tag b clears once and keeps
    // both. Parameters outside the path keep what Reset gave them.
    if (cleared.insert(p).second) p->value->Clear();
    std::optional<std::string_view> v;
    if (el.negated) {
      v = "false";
    } else if (el.text) {
      v = *el.text;
    }
    if (auto st = p->value->Set(v); !st) {
      return Fail(StageError(Errorf("{}: {}", FlagName(*p), st.error().Message())));
    }
    p->set = true;
    p->given = true;
  }
  return Ok();
}

Status Parser::Validate(Context& ctx) {
  std::vector<Node*> nodes = PathNodes(ctx);
  Node* sel = ctx.Selected();
  std::vector<Param*> flags;
  for (Node* n : nodes) {
    for (auto& f : n->flags) flags.push_back(f.get());
    if (n->argument) flags.push_back(n->argument.get());
  }

  // Required flags.
  std::vector<std::string> missing;
  for (Param* f : flags) {
    if (f->required && !f->set && !f->positional) missing.push_back(f->Summary());
  }
  if (!missing.empty()) {
    std::string text;
    for (size_t i = 0; i < missing.size(); ++i) text += (i ? ", " : "") + missing[i];
    return Fail(UsageError("missing flags: " + text));
  }

  // A group needs a sub-command; so does a command that has no Run of its
  // own (a group whose sub-commands are all hidden or not declared yet).
  if (!sel->children.empty() || (!sel->run && sel->type != NodeType::kApplication)) {
    std::vector<std::string> names;
    for (const auto& c : sel->children) {
      // Hidden children can still be typed but are not named here. One visible child gives
      // expected "add", two give expected one of "add", "rm".
      if (c->hidden) continue;
      names.push_back(c->type == NodeType::kArgument ? "<" + c->name + ">" : c->name);
    }
    if (names.empty()) return Fail(UsageError("expected a command"));
    if (names.size() == 1) return Fail(UsageError(Errorf("expected {}", Quoted(names, ""))));
    return Fail(UsageError(Errorf("expected one of {}", Quoted(names, ", "))));
  }

  // Positional arguments of the selected command.
  std::vector<std::string> missing_args;
  for (auto& p : sel->positionals) {
    if (p->required && !p->set) missing_args.push_back("<" + p->name + ">");
  }
  if (!missing_args.empty()) return Fail(UsageError(Errorf("expected {}", Quoted(missing_args, " "))));

  std::vector<Param*> values = flags;
  for (auto& p : sel->positionals) values.push_back(p.get());

  // Enumerations.
  for (Param* p : values) {
    if (p->enum_values.empty()) continue;
    // Without a given value or a default the parameter holds its cleared value, which need not be
    // in the enumeration. A default is checked like a given value.
    if (!p->set && !p->default_value) continue;
    for (const std::string& t : p->value->Texts()) {
      if (std::find(p->enum_values.begin(), p->enum_values.end(), t) == p->enum_values.end()) {
        return Fail(UsageError(Errorf("{} must be one of {} but got \"{}\"", FlagName(*p), Quoted(p->enum_values, ","), t)));
      }
    }
  }

  // Mutually exclusive and jointly required groups, in declaration order.
  std::vector<std::string> xor_order, and_order;
  // Iterating these maps would go by key, so the two vectors keep the declaration order, which
  // decides the group reported first. The count tests below must precede operator[], which inserts
  // the key.
  std::map<std::string, std::vector<Param*>> xors, ands;
  for (Param* f : flags) {
    for (const auto& g : f->xor_groups) {
      if (!xors.count(g)) xor_order.push_back(g);
      xors[g].push_back(f);
    }
    for (const auto& g : f->and_groups) {
      if (!ands.count(g)) and_order.push_back(g);
      ands[g].push_back(f);
    }
  }
  for (const auto& g : xor_order) {
    std::vector<std::string> set;
    for (Param* f : xors[g]) {
      // The set mark includes the environment, so a variable for one flag conflicts with another
      // flag given on the command line.
      if (f->set) set.push_back("--" + f->name);
    }
    if (set.size() > 1) {
      std::string text;
      for (size_t i = 0; i < set.size(); ++i) text += (i == 0 ? "" : i + 1 == set.size() ? " and " : ", ") + set[i];
      return Fail(UsageError(text + " can't be used together"));
    }
  }
  for (const auto& g : and_order) {
    size_t count = 0;
    std::vector<std::string> names;
    for (Param* f : ands[g]) {
      names.push_back("--" + f->name);
      if (f->set) ++count;
    }
    // None or all may be set. With three flags and two set, 2 < 3 fails, and the message names all
    // three, not just the missing one.
    if (count > 0 && count < names.size()) {
      std::string text;
      for (size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
      return Fail(UsageError(text + " must be used together"));
    }
  }

  // The value types' and the commands' own validation.
  for (Param* p : values) {
    // Runs for unset parameters too, so a type's Validate has to accept its cleared value unless
    // absence should fail.
    if (auto st = p->value->Validate(); !st) {
      return Fail(UsageError(Wrapf(st.error(), "{}", FlagName(*p))));
    }
  }
  // Comes last so that a command's own check can rely on the checks above; nodes run root first.
  for (Node* n : nodes) {
    if (!n->validate) continue;
    if (auto st = n->validate(); !st) return Fail(UsageError(st.error()));
  }
  return Ok();
}

}  // namespace qo::cli
