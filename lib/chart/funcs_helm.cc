// Helm's own functions: include, tpl, required, lookup.
#include <fmt/format.h>

#include "lib/chart/funcs.h"
#include "lib/template/format.h"

namespace qo::chart::funcs {

// Registers the functions that depend on the running template or on outside data. include and tpl
// receive a CallContext: include executes a named template already in the current set, while tpl
// parses its text into a clone and executes that. lookup passes its four strings to the supplied
// callback. AddFunctions is the entry point that joins these with the text and crypto functions
// and installs them on a template.
void AddHelm(FuncMap& f, const LookupFn& lookup) {
  f["required"] = Function::Typed({Param::kString, Param::kAny}, false, [](Args a) -> Result<Value> {
    // Only nil-like values and the empty string count as missing; false and 0 pass, unlike in
    // functions that test with Empty.
    if (IsNilish(a[1]) || (a[1].kind() == Kind::kString && a[1].AsString().empty())) return Fail(a[0].AsString());
    return a[1];
  });
  f["include"] = Function::WithContext(2, false, [](CallContext& ctx, Args a) -> Result<Value> {
    if (a[0].kind() != Kind::kString) return Fail("wrong type for value; expected string; got " + a[0].TypeName());
    // Helm names the set's root template ("gotpl") for a missing one.
    if (!ctx.CurrentTemplate().Lookup(a[0].AsString())) {
      return Fail(fmt::format("template: no template {} associated with template \"gotpl\"",
                              lib_template::Quote(a[0].AsString())));
    }
    auto out = ctx.ExecuteTemplate(a[0].AsString(), a[1]);
    if (!out) return Fail(out.error());
    return Str(std::move(*out));
  });
  f["tpl"] = Function::WithContext(2, false, [](CallContext& ctx, Args a) -> Result<Value> {
    if (a[0].kind() != Kind::kString) return Fail("wrong type for value; expected string; got " + a[0].TypeName());
    const std::string& text = a[0].AsString();
    lib_template::Template parent = ctx.CurrentTemplate();
    // Parsing goes into a clone, so templates defined inside the text do not end up in the set
    // being rendered. The new template keeps the parent's name.
    lib_template::Template t = parent.Clone();
    lib_template::Template nt = t.New(parent.Name());
    if (auto st = nt.Parse(text); !st) {
      return Fail(Wrapf(st.error(), "error during tpl function execution for {}", lib_template::Quote(text)));
    }
    auto out = nt.ExecuteToString(a[1]);
    if (!out) return Fail(Wrapf(out.error(), "error during tpl function execution for {}", lib_template::Quote(text)));
    std::string s = std::move(*out);
    size_t p;
    while ((p = s.find("<no value>")) != std::string::npos) s.erase(p, 10);
    return Str(std::move(s));
  });
  // The callback is captured by value because the registered function outlives the reference
  // parameter. Without a callback the result is an empty map, so templates that test the result
  // still render; a callback error fails the call.
  f["lookup"] = Function::Typed({Param::kString, Param::kString, Param::kString, Param::kString}, false,
                                [lookup](Args a) -> Result<Value> {
                                  if (!lookup) return Value(ValueMap{});
                                  auto j = QO_TRY(lookup(a[0].AsString(), a[1].AsString(), a[2].AsString(), a[3].AsString()));
                                  return JsonToValue(j);
                                });
}

}  // namespace qo::chart::funcs

namespace qo::chart {

Status AddFunctions(lib_template::Template& t, const LookupFn& lookup) {
  // Later steps write into the same map, so an entry assigned by AddHelm replaces an earlier one
  // of the same name.
  funcs::FuncMap f = funcs::TextFunctions();
  funcs::AddCrypto(f);
  funcs::AddHelm(f, lookup);
  return t.Funcs(f);
}

}  // namespace qo::chart
