// Declarations of command classes.
//
// Each command class describes its members once:
//
//   struct ListCmd {
//     static void Describe(cli::Schema<ListCmd>& s) {
//       s.Flag(&ListCmd::all_groups, "all-groups").Short('A').Help("List in all groups.");
//       s.Arg(&ListCmd::name, "name").Optional().Predictor("ctps");
//     }
//     Status Run(const ctx::Ctx& ctx, Printer& printer) const;
//     bool all_groups = false;
//     std::string name;
//   };
//
// Hooks are found by name: BeforeReset, BeforeApply, AfterApply and Run take
// any parameters; each is filled from the values bound by type (plus the
// parser's `Context&` and the hook's path element `Node&`), and return
// `Status` or nothing. `std::string Help() const` gives the long description,
// `Status Validate() const` validates the command. A hook must not be
// overloaded.
//
// Included from parser.h; include that header.
#pragma once

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "lib/cli/values.h"

namespace qo::cli {

// Collects declaration errors while a model is built.
class Builder {
 public:
  void Add(std::string message) { errors_.push_back(New(std::move(message))); }
  std::optional<Error> Err() const { return Join(errors_); }

 private:
  std::vector<Error> errors_;
};

// A demangled type name for messages.
std::string TypeName(const std::type_info& type);

class ParamBuilder {
 public:
  explicit ParamBuilder(Param& p, std::string env_prefix) : p_(&p), env_prefix_(std::move(env_prefix)) {}
  ParamBuilder& Short(char c) { p_->short_name = c; return *this; }
  ParamBuilder& Help(std::string h) { p_->help = std::move(h); return *this; }
  ParamBuilder& Aliases(std::vector<std::string> a) { p_->aliases = std::move(a); return *this; }
  // Environment variables, first set wins. Names get the embedding prefix.
  ParamBuilder& Env(std::vector<std::string> names) {
    for (auto& n : names) p_->envs.push_back(env_prefix_ + n);
    return *this;
  }
  // Environment variables taken as given, without any embedding prefix.
  ParamBuilder& EnvUnprefixed(std::vector<std::string> names) {
    for (auto& n : names) p_->envs.push_back(std::move(n));
    return *this;
  }
  ParamBuilder& Default(std::string d) { p_->default_value = std::move(d); return *this; }
  ParamBuilder& Enum(std::vector<std::string> values) { p_->enum_values = std::move(values); return *this; }
  ParamBuilder& Required() { p_->required = true; return *this; }
  // Positionals are required unless optional.
  ParamBuilder& Optional() { p_->required = false; return *this; }
  ParamBuilder& Hidden() { p_->hidden = true; return *this; }
  ParamBuilder& Placeholder(std::string s) { p_->placeholder = std::move(s); return *this; }
  ParamBuilder& Group(std::string key) { p_->group = std::move(key); return *this; }
  // Completion candidates from the predictor registered under `name`, or
  // file names (kPredictFiles) or folder names (kPredictDirs). Flags of the
  // types "path" and "existingfile" complete file names, "existingdir"
  // folder names, without a predictor.
  ParamBuilder& Predictor(std::string name) { p_->predictor = std::move(name); return *this; }
  // Completion candidates computed by `fn`.
  ParamBuilder& Predict(cli::Predictor fn) { p_->predict = std::move(fn); return *this; }
  ParamBuilder& Xor(std::string group) { p_->xor_groups.push_back(std::move(group)); return *this; }
  ParamBuilder& And(std::string group) { p_->and_groups.push_back(std::move(group)); return *this; }
  ParamBuilder& Telemetry() { p_->telemetry = true; return *this; }
  // "path", "existingfile", "existingdir", "counter".
  ParamBuilder& Type(std::string t) { p_->type = std::move(t); return *this; }
  // "--[no-]name"; with a word, "--name/--word".
  ParamBuilder& Negatable(std::string word = "") {
    p_->negatable = true;
    p_->negation_word = std::move(word);
    return *this;
  }
  ParamBuilder& Sep(char c) { p_->list_sep = c; return *this; }
  ParamBuilder& MapSep(char c) { p_->map_sep = c; return *this; }
  Param& param() { return *p_; }

 private:
  Param* p_;
  std::string env_prefix_;
};

class NodeBuilder {
 public:
  explicit NodeBuilder(Node& n) : n_(&n) {}
  NodeBuilder& Aliases(std::vector<std::string> a) { n_->aliases = std::move(a); return *this; }
  NodeBuilder& Help(std::string h) { n_->help = std::move(h); return *this; }
  NodeBuilder& Group(std::string g) { n_->group = std::move(g); return *this; }
  NodeBuilder& Hidden() { n_->hidden = true; return *this; }
  NodeBuilder& Maturity(std::string m) { n_->maturity = std::move(m); return *this; }
  Node& node() { return *n_; }

 private:
  Node* n_;
};

// A command member built when the parser first describes it. A root with a
// few dozen command groups, each holding its commands' flags, then builds
// only the groups a command line reaches instead of all of them at start;
// the root itself holds a pointer per group.
//
//   struct Root {
//     cli::Lazy<project::Cmd> project;   // s.Cmd(&Root::project, "project")
//   };
template <typename C>
class Lazy {
 public:
  C& get() {
    if (!value_) value_ = std::make_unique<C>();
    return *value_;
  }
  C* operator->() { return &get(); }
  C& operator*() { return get(); }
  bool built() const { return value_ != nullptr; }

 private:
  std::unique_ptr<C> value_;
};

namespace detail {

template <typename A>
Result<std::remove_cvref_t<A>*> ResolveParam(Context& ctx, Node& node, const char* hook) {
  using D = std::remove_cvref_t<A>;
  if constexpr (std::is_same_v<D, Context>) {
    return &ctx;
  } else if constexpr (std::is_same_v<D, Node>) {
    return &node;
  } else {
    if (D* p = ctx.bindings().Get<D>()) return p;
    return Fail(Errorf("couldn't find binding of type {} for {}() of {}", TypeName(typeid(D)), hook,
                       node.type == NodeType::kApplication ? "the root command" : "\"" + node.PlainPath() + "\""));
  }
}

template <typename R>
Status ToStatus(R&& r) {
  return std::forward<R>(r);
}

template <typename F, typename... P>
Status CallHook(F&& call, P*... ptrs) {
  using R = decltype(call(*ptrs...));
  if constexpr (std::is_void_v<R>) {
    call(*ptrs...);
    return Ok();
  } else {
    return ToStatus(call(*ptrs...));
  }
}

template <typename C, typename Fn, typename... A>
Hook MakeHookImpl(C* obj, Fn fn, const char* name) {
  return [obj, fn, name](Context& ctx, Node& node) -> Status {
    std::tuple<Result<std::remove_cvref_t<A>*>...> resolved{ResolveParam<A>(ctx, node, name)...};
    std::optional<Error> missing;
    std::apply([&](auto&... r) { ((!missing && !r ? (missing = r.error(), 0) : 0), ...); }, resolved);
    if (missing) return Fail(*missing);
    return std::apply(
        [&](auto&... r) {
          return CallHook([&](auto&... args) { return (obj->*fn)(args...); }, r.value()...);
        },
        resolved);
  };
}

template <typename C, typename R, typename... A>
Hook MakeHook(C* obj, R (C::*fn)(A...), const char* name) {
  return MakeHookImpl<C, R (C::*)(A...), A...>(obj, fn, name);
}
template <typename C, typename R, typename... A>
Hook MakeHook(C* obj, R (C::*fn)(A...) const, const char* name) {
  return MakeHookImpl<C, R (C::*)(A...) const, A...>(obj, fn, name);
}

template <typename C>
void AttachHooks(C& obj, Node& node) {
  if constexpr (requires { &C::BeforeReset; }) node.before_reset = MakeHook(&obj, &C::BeforeReset, "BeforeReset");
  if constexpr (requires { &C::BeforeApply; }) node.before_apply = MakeHook(&obj, &C::BeforeApply, "BeforeApply");
  if constexpr (requires { &C::AfterApply; }) node.after_apply = MakeHook(&obj, &C::AfterApply, "AfterApply");
  if constexpr (requires { &C::Run; }) node.run = MakeHook(&obj, &C::Run, "Run");
  if constexpr (requires(const C& c) { { c.Help() } -> std::convertible_to<std::string>; }) {
    node.help_hook = [&obj] { return std::string(obj.Help()); };
  }
  if constexpr (requires(const C& c) { { c.Validate() } -> std::same_as<Status>; }) {
    node.validate = [&obj] { return obj.Validate(); };
  }
}

}  // namespace detail

template <typename T>
class Schema {
 public:
  Schema(T& obj, Node& node, Builder& builder, std::string prefix, std::string env_prefix)
      : obj_(&obj), node_(&node), builder_(&builder), prefix_(std::move(prefix)),
        env_prefix_(std::move(env_prefix)) {}

  T& object() { return *obj_; }
  Node& node() { return *node_; }

  // Declares the title and description of a help group key used by flags
  // or commands.
  void DeclareGroup(std::string key, std::string title, std::string description = "") {
    node_->groups.push_back({std::move(key), std::move(title), std::move(description)});
  }

  template <typename M>
  ParamBuilder Flag(M T::*member, std::string name, std::string help = "") {
    auto p = NewParam(&(obj_->*member), prefix_ + name, std::move(help));
    Param& ref = *p;
    node_->flags.push_back(std::move(p));
    return ParamBuilder(ref, env_prefix_);
  }

  // A positional argument; required unless marked Optional().
  template <typename M>
  ParamBuilder Arg(M T::*member, std::string name, std::string help = "") {
    auto p = NewParam(&(obj_->*member), std::move(name), std::move(help));
    p->positional = true;
    p->required = true;
    Param& ref = *p;
    node_->positionals.push_back(std::move(p));
    return ParamBuilder(ref, env_prefix_);
  }

  template <typename C>
  NodeBuilder Cmd(C T::*member, std::string name, std::string help = "") {
    C* obj = &(obj_->*member);
    return Child<C>([obj]() -> C& { return *obj; }, NodeType::kCommand, std::move(name), std::move(help));
  }
  // A command built when first described (Lazy).
  template <typename C>
  NodeBuilder Cmd(Lazy<C> T::*member, std::string name, std::string help = "") {
    Lazy<C>* lazy = &(obj_->*member);
    return Child<C>([lazy]() -> C& { return lazy->get(); }, NodeType::kCommand, std::move(name), std::move(help));
  }

  // An argument node: a positional value that selects a branch of commands.
  // C declares a positional named `name`, which takes the value.
  template <typename C>
  NodeBuilder Branch(C T::*member, std::string name, std::string help = "") {
    C* obj = &(obj_->*member);
    NodeBuilder b = Child<C>([obj]() -> C& { return *obj; }, NodeType::kArgument, name, std::move(help));
    Node& n = b.node();
    // The positional becomes the node's value as it is declared: an argument
    // node is expanded with its parent.
    if (auto st = n.Expand(); !st) builder_->Add(st.error().Message());
    for (auto it = n.positionals.begin(); it != n.positionals.end(); ++it) {
      if ((*it)->name == name) {
        n.argument = std::move(*it);
        n.positionals.erase(it);
        break;
      }
    }
    if (!n.argument) builder_->Add(fmt::format("argument node \"{}\" declares no positional of its name", name));
    return b;
  }

  // Declares that this node's command structure offers interface I through
  // `impl` (usually the structure itself or an embedded member), for hooks
  // that look for it along the path (Node::Provided).
  template <typename I>
  void Provide(I* impl) {
    node_->provided[std::type_index(typeid(I))] = static_cast<void*>(impl);
  }

  // Declares the members of an embedded structure on this node, flag names
  // (and environment names) prefixed.
  template <typename C>
  void Embed(C T::*member, std::string prefix = "", std::string env_prefix = "") {
    C& child = obj_->*member;
    Schema<C> s(child, *node_, *builder_, prefix_ + prefix, env_prefix_ + env_prefix);
    C::Describe(s);
  }

 private:
  template <typename M>
  std::unique_ptr<Param> NewParam(M* target, std::string name, std::string help) {
    auto p = std::make_unique<Param>();
    p->name = std::move(name);
    p->help = std::move(help);
    p->node = node_;
    p->value = std::make_unique<detail::TypedValue<M>>(target, p.get());
    return p;
  }

  // `get` gives the child's structure; it is called when the child is first
  // needed, and only then.
  template <typename C, typename Get>
  NodeBuilder Child(Get get, NodeType type, std::string name, std::string help) {
    auto n = std::make_unique<Node>();
    n->type = type;
    n->name = std::move(name);
    n->help = std::move(help);
    n->parent = node_;
    // The child's own members are declared when it is first needed.
    n->describe = [get](Node& node) -> Status {
      C& obj = get();
      Builder builder;
      Schema<C> s(obj, node, builder, "", "");
      if constexpr (requires { C::Describe(s); }) C::Describe(s);
      detail::AttachHooks(obj, node);
      if (auto err = builder.Err()) return Fail(*err);
      return Ok();
    };
    Node& ref = *n;
    node_->children.push_back(std::move(n));
    return NodeBuilder(ref);
  }

  T* obj_;
  Node* node_;
  Builder* builder_;
  std::string prefix_;
  std::string env_prefix_;
};

}  // namespace qo::cli
