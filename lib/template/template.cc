/*
 * Builds and edits sets of templates and hands execution on to ExecuteImpl. A set's Common owns
 * its Impls through `all`, while `tmpl` and the handles hold raw pointers into it, so each handle
 * also shares ownership of the Common. Nothing here removes an entry from `all`, which keeps older
 * handles valid after a name is redefined. A new template can be found by name only once Parse has
 * put it in `tmpl`; functions must be registered before the text that calls them is parsed.
 */
#include "lib/template/template.h"

#include <fmt/format.h>

#include "lib/template/format.h"
#include "lib/template/template_impl.h"

namespace qo::lib_template {

Template MakeTemplateHandle(std::shared_ptr<Template::Common> common, Template::Impl* impl) {
  return Template(std::move(common), impl);
}

Template::Template(std::string name) : common_(std::make_shared<Common>()) {
  auto impl = std::make_shared<Impl>();
  impl->name = std::move(name);
  // The back pointer is raw because Common already owns the Impl; a shared one would form a cycle
  // and leak the set.
  impl->common = common_.get();
  impl_ = impl.get();
  common_->all.push_back(std::move(impl));
}

const std::string& Template::Name() const { return impl_->name; }

Template Template::New(std::string name) const {
  auto impl = std::make_shared<Impl>();
  impl->name = std::move(name);
  impl->common = common_.get();
  impl->left_delim = impl_->left_delim;
  impl->right_delim = impl_->right_delim;
  Impl* raw = impl.get();
  common_->all.push_back(std::move(impl));
  return Template(common_, raw);
}

// The text is parsed in full before the set is touched, so a syntax error leaves the existing
// definitions as they were.
Status Template::Parse(std::string_view text) {
  ParseOptions opts;
  opts.left_delim = impl_->left_delim;
  opts.right_delim = impl_->right_delim;
  const Common* common = common_.get();
  opts.has_function = [common](std::string_view name) {
    return common->funcs.find(name) != common->funcs.end() || IsBuiltin(name);
  };
  auto trees = QO_TRY(ParseText(impl_->name, text, opts));
  for (auto& [name, tree] : trees) {
    auto old = common_->tmpl.find(name);
    // An empty new body loses to an existing tree, so a text made up only of {{define}} blocks
    // does not wipe out a main template parsed earlier.
    bool keep_old = old != common_->tmpl.end() && old->second->tree && IsEmptyTree(tree->root.get());
    if (name == impl_->name) {
      if (!keep_old) common_->tmpl[name] = impl_;
      // `tmpl` may hold another Impl of the same name. If that one is kept, this handle still
      // takes the empty tree when it has none, so it has something to execute while Lookup returns
      // the other.
      if (!keep_old || !impl_->tree) impl_->tree = tree;
      continue;
    }
    if (keep_old) continue;
    Template nt = New(name);
    nt.impl_->tree = tree;
    common_->tmpl[name] = nt.impl_;
  }
  return Ok();
}

namespace {

// Accepts a letter or underscore first, then letters, digits or underscores: "_f1" passes, "1f"
// and "" fail. Steps by decoded width, so non-ASCII letters count as one character.
bool GoodName(std::string_view name) {
  if (name.empty()) return false;
  size_t i = 0;
  while (i < name.size()) {
    auto [r, w] = DecodeRune(name.substr(i));
    if (r == '_') {
    } else if (i == 0 && !IsLetter(r)) {
      return false;
    } else if (!IsLetter(r) && !IsDigit(r)) {
      return false;
    }
    i += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// Checks the whole map before inserting, so one bad entry leaves the set unchanged.
Status Template::Funcs(const FuncMap& funcs) {
  for (const auto& [name, fn] : funcs) {
    if (!GoodName(name)) return Fail(fmt::format("function name {} is not a valid identifier", Quote(name)));
    if (!fn.valid()) return Fail(fmt::format("value for {} not a function", name));
  }
  for (const auto& [name, fn] : funcs) common_->funcs.insert_or_assign(name, fn);
  return Ok();
}

Template& Template::Delims(std::string left, std::string right) {
  impl_->left_delim = std::move(left);
  impl_->right_delim = std::move(right);
  return *this;
}

Status Template::Option(std::string_view opt) {
  size_t eq = opt.find('=');
  if (eq == std::string_view::npos) return Fail(fmt::format("unrecognized option: {}", opt));
  std::string_view key = opt.substr(0, eq);
  std::string_view value = opt.substr(eq + 1);
  if (key == "missingkey") {
    if (value == "invalid" || value == "default") {
      common_->missing_key = MissingKey::kInvalid;
      return Ok();
    }
    if (value == "zero") {
      common_->missing_key = MissingKey::kZero;
      return Ok();
    }
    if (value == "error") {
      common_->missing_key = MissingKey::kError;
      return Ok();
    }
  }
  return Fail(fmt::format("unrecognized option: {}", opt));
}

Template Template::Clone() const {
  auto nc = std::make_shared<Common>();
  nc->funcs = common_->funcs;
  nc->missing_key = common_->missing_key;
  std::map<const Impl*, Impl*> copies;
  // Copies each Impl at most once, so a template reached both through this handle and through
  // `tmpl` stays a single object in the clone. The trees themselves are shared; they are const,
  // and Parse swaps the pointer instead of editing them.
  auto copy = [&](const Impl* old) {
    auto it = copies.find(old);
    if (it != copies.end()) return it->second;
    auto impl = std::make_shared<Impl>(*old);
    impl->common = nc.get();
    Impl* raw = impl.get();
    nc->all.push_back(std::move(impl));
    copies[old] = raw;
    return raw;
  };
  // Copied separately because this template may not be in `tmpl` yet. Other unassociated templates
  // are left out of the clone.
  Impl* self = copy(impl_);
  for (const auto& [name, impl] : common_->tmpl) nc->tmpl[name] = copy(impl);
  return Template(std::move(nc), self);
}

std::optional<Template> Template::Lookup(std::string_view name) const {
  auto it = common_->tmpl.find(name);
  if (it == common_->tmpl.end()) return std::nullopt;
  return Template(common_, it->second);
}

std::vector<Template> Template::Templates() const {
  std::vector<Template> out;
  for (const auto& [name, impl] : common_->tmpl) out.push_back(Template(common_, impl));
  return out;
}

std::string Template::DefinedTemplates() const {
  if (common_->tmpl.empty()) return "";
  std::string out;
  for (const auto& [name, impl] : common_->tmpl) {
    out += out.empty() ? "; defined templates are: " : ", ";
    out += Quote(name);
  }
  return out;
}

Status Template::Execute(Writer& out, const Value& data) const { return ExecuteImpl(common_, *impl_, out, data); }

Status Template::ExecuteTemplate(Writer& out, std::string_view name, const Value& data) const {
  auto t = Lookup(name);
  if (!t) {
    return Fail(fmt::format("template: no template {} associated with template {}", Quote(name), Quote(impl_->name)));
  }
  return t->Execute(out, data);
}

// Text written before a failure is dropped with the local string; only the error is returned.
Result<std::string> Template::ExecuteToString(const Value& data) const {
  std::string out;
  StringWriter w(out);
  QO_TRY(Execute(w, data));
  return out;
}

Result<std::string> Template::ExecuteTemplateToString(std::string_view name, const Value& data) const {
  std::string out;
  StringWriter w(out);
  QO_TRY(ExecuteTemplate(w, name, data));
  return out;
}

}  // namespace qo::lib_template
