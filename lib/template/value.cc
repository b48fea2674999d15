/*
 * Builds, describes and converts the values that templates work on, and supplies the fallbacks
 * that host objects inherit. JSON enters through FromJson, which recurses into arrays and objects
 * and wraps each level as a Value; ToJson walks the same structure back out. Containers, functions
 * and objects sit behind one shared pointer with no type of its own, so kind_ must match what was
 * stored before an As... accessor is used.
 */
#include "lib/template/value.h"

namespace qo::lib_template {

// Either callback makes the function callable; the factories in the header fill one and leave the
// other null.
bool Function::valid() const { return static_cast<bool>(fn) || static_cast<bool>(ctx_fn); }

// The defaults from here to Bytes answer "nothing", so a host type overrides just what it
// supports; TypeName has no default and must be written.
std::optional<Value> Object::Field(std::string_view) const { return std::nullopt; }
std::optional<Function> Object::Method(std::string_view) const { return std::nullopt; }
std::optional<std::string> Object::String() const { return std::nullopt; }
std::vector<std::pair<std::string, Value>> Object::Fields() const { return {}; }
const ValueMap* Object::Elements() const { return nullptr; }
const ValueList* Object::Items() const { return nullptr; }
const std::string* Object::Bytes() const { return nullptr; }

// A repeated name replaces the value in place and keeps its first position: setting a, b, then a
// again still lists a before b. The linear search is what lets fields_ stay a vector in
// declaration order, which Fields() returns.
Record& Record::Set(std::string name, Value value) {
  for (auto& [n, v] : fields_) {
    if (n == name) {
      v = std::move(value);
      return *this;
    }
  }
  fields_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Record& Record::SetMethod(std::string name, Function fn) {
  methods_.insert_or_assign(std::move(name), std::move(fn));
  return *this;
}

std::optional<Value> Record::Field(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::optional<Function> Record::Method(std::string_view name) const {
  auto it = methods_.find(name);
  if (it == methods_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, Value>> Record::Fields() const { return fields_; }

Value::Value(ValueList list) : kind_(Kind::kList), p_(std::make_shared<const ValueList>(std::move(list))) {}
Value::Value(ValueMap map) : kind_(Kind::kMap), p_(std::make_shared<const ValueMap>(std::move(map))) {}
Value::Value(Function fn) : kind_(Kind::kFunc), p_(std::make_shared<const Function>(std::move(fn))) {}
// A null pointer becomes an explicit nil, so AsObject is never reached through kObject with
// nothing behind it. Testing obj before moving it is sound because kind_ is declared, and
// therefore initialised, ahead of p_.
Value::Value(std::shared_ptr<const Object> obj) : kind_(obj ? Kind::kObject : Kind::kNil), p_(std::move(obj)) {}

Value Value::Nil() {
  Value v;
  v.kind_ = Kind::kNil;
  return v;
}

Value Value::Byte(uint8_t b) {
  Value v;
  v.kind_ = Kind::kUint;
  // Stored through the signed member because AsUint reads u_.i and casts it back.
  v.u_.i = b;
  return v;
}

namespace {

// A template because json and ordered_json are distinct types that share the same value_t
// enumeration.
template <typename J>
Value FromJsonImpl(const J& j, JsonNumbers numbers) {
  bool floats = numbers == JsonNumbers::kAllFloat64;
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Value::Nil();
    case nlohmann::json::value_t::boolean:
      return Value(j.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      if (floats) return Value(j.template get<double>());
      return Value(j.template get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      uint64_t u = j.template get<uint64_t>();
      // Template integers are int64_t, so an unsigned number above INT64_MAX falls through to
      // double even when integers are kept: 9223372036854775807 stays an integer,
      // 9223372036854775808 becomes a float.
      if (!floats && u <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<int64_t>(u));
      return Value(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float:
      return Value(j.template get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.template get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      ValueList list;
      list.reserve(j.size());
      for (const auto& e : j) list.push_back(FromJsonImpl(e, numbers));
      return Value(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      ValueMap map;
      // ValueMap sorts by key, so the member order of an ordered_json is not carried over.
      for (auto it = j.begin(); it != j.end(); ++it) map.insert_or_assign(it.key(), FromJsonImpl(it.value(), numbers));
      return Value(std::move(map));
    }
    case nlohmann::json::value_t::binary:
      return Value::Nil();
  }
  return Value::Nil();
}

}  // namespace

Value Value::FromJson(const nlohmann::json& j, JsonNumbers numbers) { return FromJsonImpl(j, numbers); }
Value Value::FromJson(const nlohmann::ordered_json& j, JsonNumbers numbers) { return FromJsonImpl(j, numbers); }

std::string Value::TypeName() const {
  // Comes before the switch, so a boxed value reports the interface type whatever it holds, nil
  // included.
  if (boxed_) return "interface {}";
  switch (kind_) {
    case Kind::kInvalid:
    case Kind::kNil:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint8";
    case Kind::kFloat:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kList:
      return "[]interface {}";
    case Kind::kMap:
      return "map[string]interface {}";
    case Kind::kFunc: {
      const Function& fn = AsFunc();
      std::string out = "func(";
      for (int i = 0; i < fn.num_in; ++i) {
        if (i > 0) out += ", ";
        out += "interface {}";
      }
      // With num_in 1 and variadic set this gives "func(interface {}, ...interface {}) (interface
      // {}, error)"; declared parameter types do not show.
      if (fn.variadic) out += fn.num_in > 0 ? ", ...interface {}" : "...interface {}";
      out += ") (interface {}, error)";
      return out;
    }
    case Kind::kObject:
      return AsObject().TypeName();
  }
  return "<nil>";
}

nlohmann::json Value::ToJson() const {
  switch (kind_) {
    case Kind::kBool:
      return AsBool();
    case Kind::kInt:
      return AsInt();
    case Kind::kUint:
      return AsUint();
    case Kind::kFloat:
      return AsFloat();
    case Kind::kString:
      return AsString();
    case Kind::kList: {
      // Starting from an explicit array, and below from an explicit object, keeps an empty
      // container as [] or {}; a default json would come out as null.
      nlohmann::json out = nlohmann::json::array();
      for (const Value& v : AsList()) out.push_back(v.ToJson());
      return out;
    }
    case Kind::kMap: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [k, v] : AsMap()) out[k] = v.ToJson();
      return out;
    }
    default:
      return nullptr;
  }
}

}  // namespace qo::lib_template
