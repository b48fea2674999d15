/*
 * Builds the texts that help and usage lines show for parameters and nodes, and gives the parser
 * its child lookups and the deferred declaration of a node's members. Paths and flag lists follow
 * the parent pointers up to the root, so a node must be linked to its parent before they are asked
 * for. Expand runs a node's declaration and then CheckFlags, which compares the new flags with
 * those of the ancestors.
 */
#include "lib/cli/model.h"

#include <algorithm>
#include <map>

namespace qo::cli {

std::string Param::Summary() const {
  if (!positional) {
    if (value->IsBool() || value->IsCounter()) return "--" + name;
    return "--" + name + "=" + FormatPlaceholder();
  }
  std::string out = "<" + name + ">";
  if (value->IsList() || value->IsMap()) out += " ...";
  if (!required) out = "[" + out + "]";
  return out;
}

// The first source present wins: declared placeholder, default value, KEY=VALUE for a map, then
// the name in upper case. A list flag "tag" with separator ',' and no type, placeholder or default
// gives TAG,... here.
std::string Param::FormatPlaceholder() const {
  std::string tail;
  if (value->IsList() && list_sep != 0 && type.empty()) tail = std::string(1, list_sep) + "...";
  if (!placeholder.empty()) return placeholder + tail;
  if (default_value) {
    if (value->IsText()) return "\"" + *default_value + "\"" + tail;
    return *default_value + tail;
  }
  if (value->IsMap()) {
    if (map_sep != 0 && type.empty()) tail = std::string(1, map_sep) + "...";
    return "KEY=VALUE" + tail;
  }
  std::string upper = name;
  // toupper is undefined for negative values, so each char passes through unsigned char.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return upper + tail;
}

// The application node adds nothing, so a command "add" with alias "a" below "remote" reads remote
// add (a).
std::string Node::Path() const {
  std::string out;
  if (parent) out = parent->Path();
  std::string own;
  if (type == NodeType::kCommand) {
    own = name;
    if (!aliases.empty()) {
      own += " (";
      for (size_t i = 0; i < aliases.size(); ++i) own += (i ? "," : "") + aliases[i];
      own += ")";
    }
  } else if (type == NodeType::kArgument) {
    own = "<" + name + ">";
  }
  if (own.empty()) return out;
  return out.empty() ? own : out + " " + own;
}

std::string Node::PlainPath() const {
  std::string out;
  if (parent) out = parent->PlainPath();
  std::string own;
  if (type == NodeType::kCommand) own = name;
  if (type == NodeType::kArgument) own = "<" + name + ">";
  if (own.empty()) return out;
  return out.empty() ? own : out + " " + own;
}

std::string Node::Summary() const {
  std::string summary = Path();
  std::vector<std::string> required;
  for (const auto& level : AllFlags(true)) {
    for (const Param* f : level) {
      if (f->required) required.push_back(f->Summary());
    }
  }
  if (!required.empty()) {
    summary += " ";
    for (size_t i = 0; i < required.size(); ++i) summary += (i ? " " : "") + required[i];
  }
  std::string args;
  int optional = 0;
  for (const auto& p : positionals) {
    std::string s = p->Summary();
    if (!p->required) {
      ++optional;
      while (!s.empty() && s.back() == ']') s.pop_back();
    }
    args += (args.empty() ? "" : " ") + s;
  }
  if (!args.empty()) {
    // The closing brackets taken off above return here together, so optional arguments nest: [<a>]
    // and [<b>] become [<a> [<b>]].
    summary += " " + args + std::string(optional, ']');
  } else if (!children.empty()) {
    summary += " <command>";
  }
  auto has_visible = [](const Node* n) {
    for (const auto& f : n->flags) {
      if (!f->hidden && !f->is_help) return true;
    }
    return false;
  };
  // The help flag does not count, so a command below a root with only that flag needs a visible
  // flag of its own to show [flags].
  if (has_visible(this) || (parent && has_visible(parent))) summary += " [flags]";
  return summary;
}

std::string Node::Detail() const {
  if (help_hook) return help_hook();
  return detail;
}

// The starting node is never part of the result, so a node without children gives an empty list. A
// child not expanded yet counts as a leaf.
std::vector<const Node*> Node::Leaves(bool hide) const {
  std::vector<const Node*> out;
  for (const auto& c : children) {
    if (hide && c->hidden) continue;
    if (c->children.empty()) {
      out.push_back(c.get());
    } else {
      auto sub = c->Leaves(hide);
      out.insert(out.end(), sub.begin(), sub.end());
    }
  }
  return out;
}

std::string Node::ClosestGroup() const {
  for (const Node* n = this; n; n = n->parent) {
    if (!n->group.empty()) return n->group;
  }
  return "";
}

// Levels without a kept flag are dropped, so an index in the result is not a depth in the tree.
std::vector<std::vector<Param*>> Node::AllFlags(bool hide) const {
  std::vector<const Node*> chain;
  for (const Node* n = this; n; n = n->parent) chain.push_back(n);
  std::reverse(chain.begin(), chain.end());
  std::vector<std::vector<Param*>> out;
  for (const Node* n : chain) {
    std::vector<Param*> level;
    for (const auto& f : n->flags) {
      if (hide && f->hidden) continue;
      level.push_back(f.get());
    }
    if (!level.empty()) out.push_back(std::move(level));
  }
  return out;
}

Status Node::Expand() {
  if (!describe) return Ok();
  // Taking the declaration out before it runs makes the node count as expanded from here on, so a
  // nested or later Expand does not declare the members twice. A moved-from std::function has an
  // unspecified state, hence the explicit nullptr.
  auto declare = std::move(describe);
  describe = nullptr;
  QO_TRY(declare(*this));
  if (auto err = Join(CheckFlags(*this))) return Fail(*err);
  return Ok();
}

Status Node::ExpandAll() {
  QO_TRY(Expand());
  for (auto& c : children) QO_TRY(c->ExpandAll());
  return Ok();
}

std::vector<Error> CheckFlags(const Node& node) {
  std::vector<Error> errs;
  std::map<std::string, const Param*> names;
  std::map<char, const Param*> shorts;
  std::vector<const Node*> chain;
  for (const Node* n = &node; n; n = n->parent) chain.push_back(n);
  std::reverse(chain.begin(), chain.end());
  for (const Node* n : chain) {
    for (const auto& f : n->flags) {
      const bool own = n == &node;
      std::vector<std::string> all = f->aliases;
      all.push_back(f->name);
      // A negatable bool flag "color" also occupies "no-color", or its negation word when set.
      if (f->value->IsBool() && f->negatable) {
        all.push_back(f->negation_word.empty() ? "no-" + f->name : f->negation_word);
      }
      for (const auto& name : all) {
        // The emplace comes before the test of own so that ancestors' names are recorded too;
        // clashes among the ancestors themselves are not reported for this node.
        if (!names.emplace(name, f.get()).second && own) {
          errs.push_back(Errorf("duplicate flag --{} on \"{}\"", name, node.PlainPath()));
        }
      }
      if (f->short_name && !shorts.emplace(f->short_name, f.get()).second && own) {
        errs.push_back(Errorf("duplicate short flag -{} on \"{}\"", f->short_name, node.PlainPath()));
      }
      if (own && !f->enum_values.empty() && !f->required && !f->default_value && !f->value->IsList()) {
        errs.push_back(Errorf("enum flag --{} needs a default or must be required", f->name));
      }
    }
  }
  return errs;
}

Node* Node::FindChild(std::string_view word) {
  for (const auto& c : children) {
    if (c->type != NodeType::kCommand) continue;
    if (c->name == word) return c.get();
    for (const auto& a : c->aliases) {
      if (a == word) return c.get();
    }
  }
  return nullptr;
}

Node* Node::ArgumentChild() {
  for (const auto& c : children) {
    if (c->type == NodeType::kArgument) return c.get();
  }
  return nullptr;
}

}  // namespace qo::cli
