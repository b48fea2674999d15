// Types and values: typeOf, kindOf and their tests, deepEqual, deepCopy.
#include "lib/chart/funcs.h"

namespace qo::chart::funcs {

namespace {


// Lets templates ask for a value's type name or kind, compare either with an expected name, and
// test or copy whole values. TypeOf is the shared source of type names: nil-like values are
// settled first as "<nil>", integers are named int64 directly, and anything else is unboxed before
// its name is read. typeOf, typeIs and typeIsLike all go through it, so a change there reaches the
// three together.
std::string TypeOf(const Value& v) {
  if (IsNilish(v)) return "<nil>";
  if (v.kind() == Kind::kInt) return "int64";
  return v.Unboxed().TypeName();
}


}  // namespace

void AddReflection(FuncMap& f) {
  f["deepEqual"] = Function::Fixed(2, [](Args a) -> Result<Value> { return Value(DeepEqual(a[0], a[1])); });
  f["deepCopy"] = Function::Fixed(1, [](Args a) -> Result<Value> { return DeepCopy(a[0]); });
  f["mustDeepCopy"] = f["deepCopy"];
  f["kindOf"] = Function::Fixed(1, [](Args a) -> Result<Value> { return Str(KindOf(a[0])); });
  // The expected name comes first and the value last, so a template can pipe the value in.
  f["kindIs"] = Function::Typed({Param::kString, Param::kAny}, false,
                                [](Args a) -> Result<Value> { return Value(KindOf(a[1]) == a[0].AsString()); });
  f["typeOf"] = Function::Fixed(1, [](Args a) -> Result<Value> { return Str(TypeOf(a[0])); });
  f["typeIs"] = Function::Typed({Param::kString, Param::kAny}, false,
                                [](Args a) -> Result<Value> { return Value(TypeOf(a[1]) == a[0].AsString()); });
  f["typeIsLike"] = Function::Typed({Param::kString, Param::kAny}, false, [](Args a) -> Result<Value> {
    std::string t = TypeOf(a[1]);
    return Value(t == a[0].AsString() || "*" + t == a[0].AsString());
  });

}

}  // namespace qo::chart::funcs
