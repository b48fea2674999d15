// Lists and dictionaries.
#include <algorithm>

#include <fmt/format.h>

#include "lib/chart/funcs.h"

namespace qo::chart::funcs {

namespace {

// mergo's Merge: keys missing from `dst` are added, maps merged key by key;
// other values of `dst` are replaced when `overwrite`, else only when empty.
Status MergeInto(ValueMap& dst, const ValueMap& src, bool overwrite) {
  // Only dst changes. Values taken from src are deep copied, so later edits of the merged map do
  // not reach back into src.
  for (const auto& [k, v] : src) {
    auto it = dst.find(k);
    if (it == dst.end()) {
      dst.emplace(k, DeepCopy(v));
    } else if (it->second.kind() == Kind::kMap && v.kind() == Kind::kMap) {
      // The nested map is copied, merged and put back rather than edited in place, so other
      // holders of the old nested map keep seeing it unchanged. Merging {a: {x: 1}} with {a: {x:
      // 2, y: 3}} gives {a: {x: 1, y: 3}}, or x: 2 with overwrite.
      ValueMap copy = it->second.AsMap();
      QO_TRY(MergeInto(copy, v.AsMap(), overwrite));
      it->second = Value(std::move(copy));
    } else if (overwrite || Empty(it->second)) {
      it->second = DeepCopy(v);
    }
  }
  return Ok();
}


}  // namespace

// Registers the list functions. They build and return new lists and leave their arguments as they
// were, so a template must use the result. Arguments pass through ListArg, which yields the list
// or an error that carries the function's name.
void AddLists(FuncMap& f) {
  f["list"] = Function::Variadic(0, [](Args a) -> Result<Value> {
    ValueList l;
    // Elements are unboxed before they are stored, as append and prepend also do with the values
    // they add.
    for (const auto& v : a) l.push_back(v.Unboxed());
    return Value(std::move(l));
  });
  f["tuple"] = f["list"];
  // Registers a one-argument list function under its plain and its must name. Both share one
  // Function, so both fail alike, and errors carry the plain name. The inner lambda holds copies
  // of fn and op since it is called long after this scope ends.
  auto list1 = [&](const char* name, const char* must, std::function<Result<Value>(const ValueList&)> fn) {
    std::string op = name;
    Function fun = Function::Fixed(1, [fn, op](Args a) -> Result<Value> {
      const ValueList* l = QO_TRY(ListArg(a[0], op));
      return fn(*l);
    });
    f[name] = fun;
    f[must] = fun;
  };
  // An empty list gives nil rather than an error; last, rest and initial do the same, so rest and
  // initial return nil there and not an empty list.
  list1("first", "mustFirst", [](const ValueList& l) -> Result<Value> { return l.empty() ? Value::Nil() : l.front(); });
  list1("last", "mustLast", [](const ValueList& l) -> Result<Value> { return l.empty() ? Value::Nil() : l.back(); });
  list1("rest", "mustRest", [](const ValueList& l) -> Result<Value> {
    if (l.empty()) return Value::Nil();
    return Value(ValueList(l.begin() + 1, l.end()));
  });
  list1("initial", "mustInitial", [](const ValueList& l) -> Result<Value> {
    if (l.empty()) return Value::Nil();
    return Value(ValueList(l.begin(), l.end() - 1));
  });
  list1("reverse", "mustReverse", [](const ValueList& l) -> Result<Value> { return Value(ValueList(l.rbegin(), l.rend())); });
  // Keeps the first of equal elements in their original order: 3, 1, 3 becomes 3, 1. Each element
  // is compared with all those kept so far, so the cost grows with the square of the list length.
  list1("uniq", "mustUniq", [](const ValueList& l) -> Result<Value> {
    ValueList out;
    for (const auto& v : l) {
      if (std::none_of(out.begin(), out.end(), [&](const Value& o) { return DeepEqual(o, v); })) out.push_back(v);
    }
    return Value(std::move(out));
  });
  list1("compact", "mustCompact", [](const ValueList& l) -> Result<Value> {
    ValueList out;
    for (const auto& v : l) {
      if (!Empty(v)) out.push_back(v);
    }
    return Value(std::move(out));
  });
  auto append = Function::Fixed(2, [](Args a) -> Result<Value> {
    const ValueList* l = QO_TRY(ListArg(a[0], "append"));
    // Works on a copy, so the list passed in keeps its length.
    ValueList out = *l;
    out.push_back(a[1].Unboxed());
    return Value(std::move(out));
  });
  f["append"] = f["push"] = f["mustAppend"] = f["mustPush"] = append;
  f["prepend"] = f["mustPrepend"] = Function::Fixed(2, [](Args a) -> Result<Value> {
    const ValueList* l = QO_TRY(ListArg(a[0], "prepend"));
    ValueList out{a[1].Unboxed()};
    out.insert(out.end(), l->begin(), l->end());
    return Value(std::move(out));
  });
  f["concat"] = Function::Variadic(0, [](Args a) -> Result<Value> {
    ValueList out;
    for (const auto& v : a) {
      const ValueList* l = QO_TRY(ListArg(v, "concat"));
      out.insert(out.end(), l->begin(), l->end());
    }
    return Value(std::move(out));
  });
  f["without"] = f["mustWithout"] = Function::Variadic(1, [](Args a) -> Result<Value> {
    const ValueList* l = QO_TRY(ListArg(a[0], "without"));
    ValueList out;
    for (const auto& v : *l) {
      // a[0] is the list and everything after it is a value to drop. Both sides are unboxed first,
      // so a boxed value and a plain one compare by content.
      if (std::none_of(a.begin() + 1, a.end(), [&](const Value& o) { return DeepEqual(o.Unboxed(), v.Unboxed()); })) {
        out.push_back(v);
      }
    }
    return Value(std::move(out));
  });
  f["has"] = f["mustHas"] = Function::Fixed(2, [](Args a) -> Result<Value> {
    // A nil-like list contains nothing, so the answer is false and ListArg is not reached.
    if (IsNilish(a[1])) return Value(false);
    const ValueList* l = QO_TRY(ListArg(a[1], "has"));
    return Value(std::any_of(l->begin(), l->end(), [&](const Value& v) { return DeepEqual(v.Unboxed(), a[0].Unboxed()); }));
  });
  f["slice"] = f["mustSlice"] = Function::Variadic(1, [](Args a) -> Result<Value> {
    // Rejects other kinds here, before ListArg, to give this function its own error text; nil-like
    // values go on to ListArg.
    if (a[0].kind() != Kind::kList && !IsNilish(a[0])) {
      return Fail("list should be type of slice or array but " + KindOf(a[0]));
    }
    const ValueList* l = QO_TRY(ListArg(a[0], "slice"));
    int64_t n = static_cast<int64_t>(l->size());
    // Start defaults to 0 and end to the length, with end exclusive: slicing a, b, c, d with 1 3
    // gives b, c.
    int64_t start = a.size() > 1 ? ToInt64(a[1]) : 0;
    int64_t end = a.size() > 2 ? ToInt64(a[2]) : n;
    // These three tests together imply 0 <= start <= end <= n, which the iterator arithmetic below
    // relies on.
    if (start < 0 || end > n || start > end) return Fail("slice bounds out of range");
    return Value(ValueList(l->begin() + start, l->begin() + end));
  });
  f["chunk"] = f["mustChunk"] = Function::Typed({Param::kInt, Param::kAny}, false, [](Args a) -> Result<Value> {
    const ValueList* l = QO_TRY(ListArg(a[1], "chunk"));
    // Sizes below 1 are raised to 1; otherwise the equality test in the loop would never match and
    // everything would land in one chunk.
    int64_t size = std::max<int64_t>(a[0].AsInt(), 1);
    ValueList out, cur;
    for (const auto& v : *l) {
      cur.push_back(v);
      if (static_cast<int64_t>(cur.size()) == size) {
        out.emplace_back(std::move(cur));
        // A moved-from list has no guaranteed content, so it is cleared before it collects the
        // next chunk.
        cur.clear();
      }
    }
    // Adds the shorter remainder: five elements in chunks of 2 give sizes 2, 2 and 1. An empty
    // input gives an empty list.
    if (!cur.empty()) out.emplace_back(std::move(cur));
    return Value(std::move(out));
  });

}

// Registers the dictionary functions. set, unset and the merge family change the map passed as
// first argument and return that same argument; the others build a new value or only read.
void AddDicts(FuncMap& f) {
  f["dict"] = Function::Variadic(0, [](Args a) -> Result<Value> {
    ValueMap m;
    for (size_t i = 0; i < a.size(); i += 2) {
      // Arguments are taken in key, value pairs, keys being turned into strings. An odd last key
      // gets "" as its value, and a repeated key keeps the last value.
      m[StrVal(a[i])] = i + 1 < a.size() ? a[i + 1].Unboxed() : Str("");
    }
    return Value(std::move(m));
  });
  f["get"] = Function::Typed({Param::kMap, Param::kString}, false, [](Args a) -> Result<Value> {
    auto it = a[0].AsMap().find(a[1].AsString());
    // A missing key reads as "", not nil and not an error; hasKey tells it apart from a stored
    // empty string.
    if (it == a[0].AsMap().end()) return Str("");
    return it->second;
  });
  f["set"] = Function::Typed({Param::kMap, Param::kString, Param::kAny}, false, [](Args a) -> Result<Value> {
    // Writes through to the caller's map, so the change is visible even when the template discards
    // the result.
    MutableMap(a[0])[a[1].AsString()] = a[2].Unboxed();
    return a[0];
  });
  f["unset"] = Function::Typed({Param::kMap, Param::kString}, false, [](Args a) -> Result<Value> {
    MutableMap(a[0]).erase(a[1].AsString());
    return a[0];
  });
  f["hasKey"] = Function::Typed({Param::kMap, Param::kString}, false,
                                [](Args a) -> Result<Value> { return Value(a[0].AsMap().count(a[1].AsString()) > 0); });
  f["pluck"] = Function::Typed({Param::kString, Param::kMap}, true, [](Args a) -> Result<Value> {
    ValueList out;
    for (size_t i = 1; i < a.size(); ++i) {
      auto it = a[i].AsMap().find(a[0].AsString());
      // Maps without the key add nothing, so the result can be shorter than the number of maps
      // given.
      if (it != a[i].AsMap().end()) out.push_back(it->second);
    }
    return Value(std::move(out));
  });
  f["keys"] = Function::Typed({Param::kMap}, true, [](Args a) -> Result<Value> {
    ValueList out;
    for (const auto& m : a) {
      // Accepts several maps and joins their keys without removing duplicates: a key found in two
      // maps is listed twice.
      for (const auto& [k, v] : m.AsMap()) out.emplace_back(k);
    }
    return Value(std::move(out));
  });
  f["values"] = Function::Typed({Param::kMap}, false, [](Args a) -> Result<Value> {
    ValueList out;
    for (const auto& [k, v] : a[0].AsMap()) out.push_back(v);
    return Value(std::move(out));
  });
  f["pick"] = Function::Typed({Param::kMap, Param::kString}, true, [](Args a) -> Result<Value> {
    ValueMap out;
    for (size_t i = 1; i < a.size(); ++i) {
      auto it = a[0].AsMap().find(a[i].AsString());
      // Names that are not in the map are ignored, and a name given twice has no further effect
      // because emplace keeps the first entry.
      if (it != a[0].AsMap().end()) out.emplace(it->first, it->second);
    }
    return Value(std::move(out));
  });
  f["omit"] = Function::Typed({Param::kMap, Param::kString}, true, [](Args a) -> Result<Value> {
    ValueMap out;
    for (const auto& [k, v] : a[0].AsMap()) {
      if (std::none_of(a.begin() + 1, a.end(), [&](const Value& o) { return o.AsString() == k; })) out.emplace(k, v);
    }
    return Value(std::move(out));
  });
  // Builds both merge flavours. Sources are applied left to right onto the first map. Without
  // overwrite the earliest non-empty value wins, with overwrite the latest does, apart from maps,
  // which are merged in both cases.
  auto merge = [](bool overwrite) {
    return Function::Typed({Param::kMap, Param::kMap}, true, [overwrite](Args a) -> Result<Value> {
      ValueMap& dst = MutableMap(a[0]);
      for (size_t i = 1; i < a.size(); ++i) QO_TRY(MergeInto(dst, a[i].AsMap(), overwrite));
      return a[0];
    });
  };
  f["merge"] = f["mustMerge"] = merge(false);
  f["mergeOverwrite"] = f["mustMergeOverwrite"] = merge(true);
  f["dig"] = Function::Variadic(2, [](Args a) -> Result<Value> {
    // The arguments are one or more keys, then the default, then the map, so three is the minimum
    // even though the registration only demands two.
    if (a.size() < 3) return Fail("dig needs at least three arguments");
    const Value& dict = a[a.size() - 1];
    const Value& def = a[a.size() - 2];
    if (dict.kind() != Kind::kMap) return Fail(fmt::format("wrong type for value; expected map[string]interface {{}}; got {}", dict.TypeName()));
    Value cur = dict;
    // Stops before the last two arguments: for dig "a" "b" 0 $m there are four, so i takes 0 and
    // 1. A missing key or a non-map on the way returns the default, but a value that is found is
    // returned even when it is empty.
    for (size_t i = 0; i + 2 < a.size(); ++i) {
      if (cur.kind() != Kind::kMap) return def;
      auto it = cur.AsMap().find(StrVal(a[i]));
      if (it == cur.AsMap().end()) return def;
      cur = it->second;
    }
    return cur;
  });

}

}  // namespace qo::chart::funcs
