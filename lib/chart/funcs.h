// The template function library of charts, one family per file: each
// family's Add function registers its functions in a map. What the families
// share: Go's conversions of template values (sprig's toString, toInt64,
// empty ...) and the shapes of the functions most of them register.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/chart/engine.h"
#include "lib/errors/errors.h"
#include "lib/template/template.h"
#include "lib/template/value.h"

namespace qo::chart {

// Shared with engine.cc.
lib_template::Value JsonToValue(const nlohmann::json& j);
nlohmann::json ValueToJson(const lib_template::Value& v);
// Go's fmt.Sprint of one value, and the string itself for a string.
std::string StrVal(const lib_template::Value& v);

namespace funcs {

using lib_template::CallContext;
using lib_template::FuncMap;
using lib_template::Function;
using lib_template::Kind;
using lib_template::Param;
using lib_template::Value;
using lib_template::ValueList;
using lib_template::ValueMap;
using Args = std::span<const Value>;

// The families.
void AddStrings(FuncMap& f);         // text, case, quoting, splitting, random strings
void AddRegex(FuncMap& f);           // regexMatch, regexFind, regexReplaceAll ...
void AddPaths(FuncMap& f);           // base, dir, clean, ext, isAbs and the os* forms
void AddDefaults(FuncMap& f);        // default, empty, coalesce, all, any, ternary, fail
void AddReflection(FuncMap& f);      // typeOf, kindOf, deepEqual, deepCopy ...
void AddMath(FuncMap& f);            // integer and float arithmetic, sequences, randInt
void AddLists(FuncMap& f);           // lists
void AddDicts(FuncMap& f);           // dictionaries
void AddEncoding(FuncMap& f);        // base64, base32, JSON, YAML, TOML
void AddCrypto(FuncMap& f);          // digests, passwords, keys, certificates, AES, uuids
void AddDates(FuncMap& f);           // now, date, toDate, dateModify, duration ...
void AddSemver(FuncMap& f);          // semver, semverCompare
void AddNetwork(FuncMap& f);         // urlParse, urlJoin, getHostByName
void AddHelm(FuncMap& f, const LookupFn& lookup);  // include, tpl, required, lookup

// Every family but crypto and Helm's own: they need no library beyond the
// program's own (crypto links libcrypto, libcrypt and zlib).
FuncMap TextFunctions();

// Go's map and slice values are references: functions such as set, unset
// and merge change the map they are given, and templates rely on it.
inline ValueMap& MutableMap(const Value& v) { return const_cast<ValueMap&>(v.AsMap()); }

inline Value Str(std::string s) { return Value(std::move(s)); }
inline Value Int(int64_t i) { return Value(i); }
inline Value Float(double d) { return Value(d); }

inline bool IsNilish(const Value& v) { return !v.IsValid() || v.IsNil(); }

// sprig's toInt64 / toFloat64: numbers, bools and numeric texts; 0 else.
int64_t ToInt64(const Value& v);
double ToFloat64(const Value& v);
// sprig's empty.
bool Empty(const Value& v);
// sprig's strslice: the elements as texts, nils dropped.
std::vector<std::string> StrSlice(const Value& v);
Value StrList(const std::vector<std::string>& s);
// The list `v` (nil reads as empty); else "Cannot FN on type T".
Result<const ValueList*> ListArg(const Value& v, std::string_view fn);
// Go's fmt.Sprint(v).
std::string Sprintv(const Value& v);
bool DeepEqual(const Value& a, const Value& b);
Value DeepCopy(const Value& v);
// Go's reflect kind name ("int64", "slice", "map" ...) as sprig's kindOf
// reports it.
std::string KindOf(const Value& v);
std::string Lower(std::string s);
// Lowercase hexadecimal.
std::string Hex(const unsigned char* d, size_t n);
// `n` characters picked at random from `alphabet`.
std::string RandomString(int64_t n, std::string_view alphabet);

// func(string) string and func(string, string) T.
Function StrFn1(std::function<std::string(const std::string&)> fn);
Function StrFn2(std::function<Value(const std::string&, const std::string&)> fn);

}  // namespace funcs
}  // namespace qo::chart
