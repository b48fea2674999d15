// Go's text/template: data-driven templates producing text.
//
//   lib_template::Template t("greeting");
//   QO_TRY(t.Parse("Hello, {{.name}}!"));
//   std::string out = QO_TRY(t.ExecuteToString(Value::FromJson(data)));
//
// The language, its builtin functions, its printing and its error messages
// are Go's: parse errors read "template: NAME:LINE: message", execution
// errors "template: NAME:LINE:COL: executing \"NAME\" at <NODE>: message".
//
// A Template is a handle: copies refer to the same template. Templates made
// with New, or defined with {{define}} / {{block}} in a parsed text, form a
// set sharing functions and able to invoke one another by name.
//
// Once parsed, a set may be executed from several threads at once; Parse,
// Funcs, Delims, Option and New must not run concurrently with anything else
// on the same set.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/template/parse.h"
#include "lib/template/value.h"

namespace qo::lib_template {

// The kind of execution errors (Go's template.ExecError); parse errors and
// errors from the Writer are not of this kind.
inline constexpr ErrorKind kExecError{"template.ExecError"};

// Functions callable from templates, by name.
using FuncMap = std::map<std::string, Function, std::less<>>;

// Where execution writes its output.
class Writer {
 public:
  virtual ~Writer() = default;
  // A failure stops execution and is returned as is.
  virtual Status Write(std::string_view data) = 0;
};

class StringWriter : public Writer {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  Status Write(std::string_view data) override {
    out_.append(data);
    return Ok();
  }

 private:
  std::string& out_;
};

// Sends output to a function.
class FuncWriter : public Writer {
 public:
  explicit FuncWriter(std::function<Status(std::string_view)> fn) : fn_(std::move(fn)) {}
  Status Write(std::string_view data) override { return fn_(data); }

 private:
  std::function<Status(std::string_view)> fn_;
};

// Nested template invocations deeper than this fail with "exceeded maximum
// template depth (N)".
inline constexpr int kMaxExecDepth = 1000;

// The "missingkey" option: what a map lookup with a missing key yields.
enum class MissingKey { kInvalid, kZero, kError };

class Template {
 public:
  // A new template set holding nothing yet; `name` names its first template.
  explicit Template(std::string name);

  const std::string& Name() const;

  // A new template with the given name, associated with this one (same set,
  // same delimiters and options).
  Template New(std::string name) const;

  // Parses `text` as the body of this template; templates it defines with
  // {{define}} or {{block}} join the set, replacing ones of the same name
  // (an empty body never replaces a non-empty one). Functions the text calls
  // must be builtins or added with Funcs before.
  Status Parse(std::string_view text);

  // Adds functions to the set (later ones replace earlier ones with the same
  // name, and shadow builtins). Fails for a name that is not an identifier.
  Status Funcs(const FuncMap& funcs);

  // Sets the action delimiters for later Parse calls; empty means the
  // default "{{" / "}}".
  Template& Delims(std::string left, std::string right);

  // "missingkey=default", "missingkey=invalid", "missingkey=zero",
  // "missingkey=error". Anything else is an error.
  Status Option(std::string_view opt);

  // A copy of the whole set (templates, functions, options) whose later
  // definitions do not affect this one; returns the copy of this template.
  Template Clone() const;

  // The template of the set with that name.
  std::optional<Template> Lookup(std::string_view name) const;
  // All templates of the set, by name.
  std::vector<Template> Templates() const;
  // "; defined templates are: \"a\", \"b\"" or "" when none.
  std::string DefinedTemplates() const;

  // Applies the template to `data`, writing to `out`. Output written before
  // an error stays written.
  Status Execute(Writer& out, const Value& data) const;
  // Same, for the template of the set called `name`.
  Status ExecuteTemplate(Writer& out, std::string_view name, const Value& data) const;
  Result<std::string> ExecuteToString(const Value& data) const;
  Result<std::string> ExecuteTemplateToString(std::string_view name, const Value& data) const;

  // Internal state shared by handles.
  struct Common;
  struct Impl;

 private:
  Template(std::shared_ptr<Common> common, Impl* impl) : common_(std::move(common)), impl_(impl) {}
  friend Template MakeTemplateHandle(std::shared_ptr<Common> common, Impl* impl);
  std::shared_ptr<Common> common_;
  Impl* impl_;
};

}  // namespace qo::lib_template
