// Defaults and flow: default, empty, coalesce, all, any, ternary, fail.
#include "lib/chart/funcs.h"

namespace qo::chart::funcs {

// Registers the template functions that choose between values by emptiness or by a flag, plus one
// that aborts on purpose. Emptiness comes from the shared Empty helper, so zero-like values count
// as missing here, not just nil. With no arguments the folds return their neutral results: all
// gives true, any gives false and coalesce gives nil.
void AddDefaults(FuncMap& f) {
  f["default"] = Function::Variadic(1, [](Args a) -> Result<Value> {
    // The fallback comes first and the tested value second, which suits a pipeline that appends
    // its value last. With only the fallback given, the fallback is the result.
    if (a.size() < 2 || Empty(a[1])) return a[0];
    return a[1];
  });
  f["empty"] = Function::Fixed(1, [](Args a) -> Result<Value> { return Value(Empty(a[0])); });
  f["coalesce"] = Function::Variadic(0, [](Args a) -> Result<Value> {
    for (const auto& v : a) {
      if (!Empty(v)) return v;
    }
    return Value::Nil();
  });
  f["all"] = Function::Variadic(0, [](Args a) -> Result<Value> {
    for (const auto& v : a) {
      if (Empty(v)) return Value(false);
    }
    return Value(true);
  });
  f["any"] = Function::Variadic(0, [](Args a) -> Result<Value> {
    for (const auto& v : a) {
      if (!Empty(v)) return Value(true);
    }
    return Value(false);
  });
  // The flag is the last argument, so a condition can be piped in: a[0] is chosen on true and a[1]
  // on false.
  f["ternary"] = Function::Typed({Param::kAny, Param::kAny, Param::kBool}, false,
                                 [](Args a) -> Result<Value> { return a[2].AsBool() ? a[0] : a[1]; });
  f["fail"] = Function::Typed({Param::kString}, false, [](Args a) -> Result<Value> { return Fail(a[0].AsString()); });
}

}  // namespace qo::chart::funcs
