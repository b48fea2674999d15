// Dynamic values seen by templates.
//
// A `Value` is what Go's text/template would see through reflection, reduced
// to the kinds the product feeds templates: JSON data (objects are maps with
// string keys, arrays are slices, numbers int or float64), callables, and host
// objects exposing named fields and methods through an adapter.
//
// Values are cheap to copy: containers, functions and objects are shared,
// immutable after construction.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/errors/errors.h"

namespace qo::lib_template {

class Value;
class Template;

// What a function added with Function::WithContext sees of the execution
// calling it.
class CallContext {
 public:
  virtual ~CallContext() = default;
  // Runs the template `name` of the executing set on `data` as a nested
  // template invocation (it counts toward the depth limit) and returns what
  // it wrote.
  virtual Result<std::string> ExecuteTemplate(std::string_view name, const Value& data) = 0;
  // The template being executed (a handle on the executing set).
  virtual Template CurrentTemplate() const = 0;
};
// The value kinds. `kInvalid` is "no value" (a missing map key, an unset
// dot); `kNil` is an explicit nil (JSON null, the `nil` constant).
enum class Kind { kInvalid, kNil, kBool, kInt, kUint, kFloat, kString, kList, kMap, kFunc, kObject };

using ValueList = std::vector<Value>;
using ValueMap = std::map<std::string, Value, std::less<>>;

// The Go type of a function parameter. A typed parameter gets Go's argument
// checks and conversions: constants must suit it ("expected integer; found
// \"x\""), values must have its type ("wrong type for value; expected
// string; got int"), and a missing value is accepted only where Go accepts
// nil (kAny, kList, kMap: nil, an empty list, an empty map).
enum class Param { kAny, kString, kInt, kFloat64, kBool, kList, kMap };

// A callable: a template function, a value's method, or a value of function
// type. It receives its arguments after the template checked their count
// against `num_in` (and `variadic`) and returns a value or an error, which
// execution reports as "error calling NAME: ERROR".
struct Function {
  using Fn = std::function<Result<Value>(std::span<const Value> args)>;
  using CtxFn = std::function<Result<Value>(CallContext& ctx, std::span<const Value> args)>;
  Fn fn;
  // Fixed parameters; with `variadic`, the minimum number of arguments.
  int num_in = 0;
  bool variadic = false;
  // Set instead of `fn` for functions that need the executing template.
  CtxFn ctx_fn;
  // Parameter types: empty for all kAny, else one per fixed parameter plus,
  // for a variadic function, one for the variadic arguments.
  std::vector<Param> params;

  // A function of exactly `n` arguments.
  static Function Fixed(int n, Fn fn) { return Function{std::move(fn), n, false, nullptr, {}}; }
  // A function of at least `min` arguments.
  static Function Variadic(int min, Fn fn) { return Function{std::move(fn), min, true, nullptr, {}}; }
  // A function with typed parameters; `variadic` makes the last entry of
  // `params` the type of any number of trailing arguments.
  static Function Typed(std::vector<Param> params, bool variadic, Fn fn) {
    int n = static_cast<int>(params.size()) - (variadic ? 1 : 0);
    return Function{std::move(fn), n, variadic, nullptr, std::move(params)};
  }
  // A function given the calling execution (to run templates of the set).
  static Function WithContext(int num_in, bool variadic, CtxFn fn) {
    return Function{nullptr, num_in, variadic, std::move(fn), {}};
  }
  bool valid() const;
};

// How FromJson represents JSON numbers: integers stay integers, or every
// number becomes a float64 (what Go's encoding/json gives an interface{}).
enum class JsonNumbers { kKeepIntegers, kAllFloat64 };

// A host value with named fields and methods (Go's struct or pointer to
// struct). Fields and methods are looked up by their exact names.
class Object {
 public:
  virtual ~Object() = default;
  // The Go type name used in messages, e.g. "*release.Release".
  virtual std::string TypeName() const = 0;
  // The field called `name`, or nothing when the type has none.
  virtual std::optional<Value> Field(std::string_view name) const;
  // The method called `name`, or nothing when the type has none. Methods
  // take precedence over fields.
  virtual std::optional<Function> Method(std::string_view name) const;
  // The text the value prints as with %v and %s; nothing selects Go's
  // default struct form built from `Fields()`.
  virtual std::optional<std::string> String() const;
  // The fields (name, value) in declaration order, for Go's default struct
  // form ("{ann 41}", with %+v "{Name:ann Age:41}").
  virtual std::vector<std::pair<std::string, Value>> Fields() const;

  // A host value of a Go map or slice type with methods of its own (a named
  // map[string][]byte, a []string with a Has method) answers with its
  // elements here; range, index, len, truth tests and printing then treat it
  // as that map or list. Structs answer nothing.
  virtual const ValueMap* Elements() const;
  virtual const ValueList* Items() const;
  // A Go []byte: its bytes as text, which %s and %q print and string
  // conversions give (%v prints the numbers of Items()).
  virtual const std::string* Bytes() const;
};

// A ready-made Object: a type name, ordered fields and methods.
class Record : public Object {
 public:
  explicit Record(std::string type_name) : type_name_(std::move(type_name)) {}
  Record& Set(std::string name, Value value);
  Record& SetMethod(std::string name, Function fn);

  std::string TypeName() const override { return type_name_; }
  std::optional<Value> Field(std::string_view name) const override;
  std::optional<Function> Method(std::string_view name) const override;
  std::vector<std::pair<std::string, Value>> Fields() const override;

 private:
  std::string type_name_;
  std::vector<std::pair<std::string, Value>> fields_;
  std::map<std::string, Function, std::less<>> methods_;
};

class Value {
 public:
  // No value.
  Value() = default;
  Value(bool b) : kind_(Kind::kBool) { u_.b = b; }
  Value(int i) : kind_(Kind::kInt) { u_.i = i; }
  Value(int64_t i) : kind_(Kind::kInt) { u_.i = i; }
  Value(double f) : kind_(Kind::kFloat) { u_.f = f; }
  Value(std::string s) : kind_(Kind::kString), p_(std::make_shared<const std::string>(std::move(s))) {}
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(ValueList list);
  Value(ValueMap map);
  Value(Function fn);
  Value(std::shared_ptr<const Object> obj);

  static Value Nil();
  // A byte taken from a string (Go's uint8).
  static Value Byte(uint8_t b);
  // JSON data: objects become maps, arrays lists, null nil.
  static Value FromJson(const nlohmann::json& j, JsonNumbers numbers = JsonNumbers::kKeepIntegers);
  static Value FromJson(const nlohmann::ordered_json& j, JsonNumbers numbers = JsonNumbers::kKeepIntegers);

  Kind kind() const { return kind_; }
  bool IsValid() const { return kind_ != Kind::kInvalid; }
  bool IsNil() const { return kind_ == Kind::kNil; }

  bool AsBool() const { return u_.b; }
  int64_t AsInt() const { return u_.i; }
  uint64_t AsUint() const { return static_cast<uint64_t>(u_.i); }
  double AsFloat() const { return u_.f; }
  const std::string& AsString() const { return *static_cast<const std::string*>(p_.get()); }
  const ValueList& AsList() const { return *static_cast<const ValueList*>(p_.get()); }
  const ValueMap& AsMap() const { return *static_cast<const ValueMap*>(p_.get()); }
  const Function& AsFunc() const { return *static_cast<const Function*>(p_.get()); }
  const Object& AsObject() const { return *static_cast<const Object*>(p_.get()); }

  // Go's type name: "int", "float64", "string", "bool",
  // "map[string]interface {}", "[]interface {}", "func(...)", the object's
  // type name; "interface {}" for an element read out of a container.
  std::string TypeName() const;

  // True for a value read out of a map or list: Go sees it through an
  // empty interface until a pipeline finishes with it.
  bool boxed() const { return boxed_; }
  Value Boxed() const {
    Value v = *this;
    v.boxed_ = true;
    return v;
  }
  Value Unboxed() const {
    Value v = *this;
    v.boxed_ = false;
    return v;
  }

  // The value as JSON (functions and objects become null).
  nlohmann::json ToJson() const;

 private:
  Kind kind_ = Kind::kInvalid;
  bool boxed_ = false;
  union {
    bool b;
    int64_t i;
    double f;
  } u_{.i = 0};
  // The string, list, map, function or object, by kind.
  std::shared_ptr<const void> p_;
};

}  // namespace qo::lib_template
