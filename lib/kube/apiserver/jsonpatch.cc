/*
 * Applies the two kinds of JSON patch to a value taken by copy and returns the changed value. A
 * merge patch is a plain recursion over the patch's keys and cannot fail. A JSON patch runs its
 * operations one after another on the same working copy; each path is split by Tokens, walked by
 * Parent to the container of its last token, and finished there by Get, Remove or Add, with Index
 * reading array positions. The first error ends the run and is returned in place of the document.
 */
#include "lib/kube/apiserver/jsonpatch.h"

#include <charconv>

#include <fmt/format.h>

namespace qo::apiserver {

// Merging {"b": {"c": null, "d": 3}} into {"a": 1, "b": {"c": 2}} gives {"a": 1, "b": {"d": 3}}.
// Arrays are not merged: the patch's array replaces the old one.
json::Value MergePatch(json::Value target, const json::Value& patch) {
  if (!patch.is_object()) return patch;
  // An object patch over a scalar, an array or null starts from an empty object, which drops the
  // old value.
  if (!target.is_object()) target = json::Value::object();
  for (const auto& [k, v] : patch.items()) {
    if (v.is_null()) {
      target.erase(k);
    } else {
      // A missing key is merged into null and not simply copied, so nulls nested in the patch
      // never reach the result: {"x": {"y": null}} on {} gives {"x": {}}.
      target[k] = MergePatch(target.contains(k) ? std::move(target[k]) : json::Value(), v);
    }
  }
  return target;
}

namespace {

// The reference tokens of a JSON pointer ("/a/b~1c" -> a, b/c).
Result<std::vector<std::string>> Tokens(const std::string& ptr) {
  std::vector<std::string> out;
  // The empty pointer names the whole document and has no tokens, while "/" has one token, the
  // empty key.
  if (ptr.empty()) return out;
  if (ptr[0] != '/') return Fail(fmt::format("JSON pointer \"{}\" does not start with '/'", ptr));
  size_t pos = 1;
  for (;;) {
    size_t slash = ptr.find('/', pos);
    std::string tok = ptr.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    std::string un;
    for (size_t i = 0; i < tok.size(); ++i) {
      // Both escapes are undone in a single pass, so "~01" becomes "~1". Replacing one escape
      // after the other could turn it into "/".
      if (tok[i] == '~' && i + 1 < tok.size() && (tok[i + 1] == '0' || tok[i + 1] == '1')) {
        un.push_back(tok[i + 1] == '0' ? '~' : '/');
        ++i;
      } else {
        un.push_back(tok[i]);
      }
    }
    out.push_back(std::move(un));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return out;
}

// Reads an array position. With size 3, the tokens 0 to 2 are accepted, and 3 or "-" only when
// allow_end is set, which means the place after the last element.
Result<size_t> Index(const std::string& tok, size_t size, bool allow_end) {
  if (tok == "-" && allow_end) return size;
  size_t n = 0;
  auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), n);
  // The whole token must be a number that fits: signs, trailing text, overflow and leading zeros
  // such as "01" are refused.
  if (tok.empty() || ec != std::errc() || p != tok.data() + tok.size() || (tok.size() > 1 && tok[0] == '0'))
    return Fail(fmt::format("invalid array index \"{}\"", tok));
  if (n > size || (n == size && !allow_end)) return Fail(fmt::format("array index {} out of bounds", n));
  return n;
}

// The container holding the last token of `toks`.
Result<json::Value*> Parent(json::Value& doc, const std::vector<std::string>& toks, const std::string& path) {
  // Callers deal with an empty toks first. For /a/b/0 the walk stops at the value of /a/b, and
  // whether 0 exists there is left to the caller. The pointer leads into doc, so it must be used
  // before doc changes.
  json::Value* cur = &doc;
  for (size_t i = 0; i + 1 < toks.size(); ++i) {
    if (cur->is_object()) {
      auto it = cur->find(toks[i]);
      if (it == cur->end()) return Fail(fmt::format("doc is missing path: \"{}\"", path));
      cur = &*it;
    } else if (cur->is_array()) {
      size_t n = QO_TRY(Index(toks[i], cur->size(), false));
      cur = &(*cur)[n];
    } else {
      return Fail(fmt::format("doc is missing path: \"{}\"", path));
    }
  }
  return cur;
}

Result<json::Value> Get(json::Value& doc, const std::string& path) {
  auto toks = QO_TRY(Tokens(path));
  if (toks.empty()) return doc;
  json::Value* parent = QO_TRY(Parent(doc, toks, path));
  if (parent->is_object()) {
    auto it = parent->find(toks.back());
    if (it == parent->end()) return Fail(fmt::format("doc is missing path: \"{}\"", path));
    return *it;
  }
  if (parent->is_array()) return (*parent)[QO_TRY(Index(toks.back(), parent->size(), false))];
  return Fail(fmt::format("doc is missing path: \"{}\"", path));
}

// Removing an array element moves the later ones down by one, which later operations of the same
// patch see.
Status Remove(json::Value& doc, const std::string& path) {
  auto toks = QO_TRY(Tokens(path));
  if (toks.empty()) return Fail("cannot remove the whole document");
  json::Value* parent = QO_TRY(Parent(doc, toks, path));
  if (parent->is_object()) {
    if (parent->erase(toks.back()) == 0) return Fail(fmt::format("unable to remove nonexistent key: {}", toks.back()));
    return Ok();
  }
  if (parent->is_array()) {
    size_t n = QO_TRY(Index(toks.back(), parent->size(), false));
    parent->erase(parent->begin() + static_cast<std::ptrdiff_t>(n));
    return Ok();
  }
  return Fail(fmt::format("doc is missing path: \"{}\"", path));
}

// Add and replace differ in what must exist. On [a, b, c], adding x at /1 gives [a, x, b, c] and
// replacing gives [a, x, c]. On an object, replace needs the key, while add also overwrites an
// existing one.
Status Add(json::Value& doc, const std::string& path, json::Value value, bool replace) {
  auto toks = QO_TRY(Tokens(path));
  if (toks.empty()) {
    doc = std::move(value);
    return Ok();
  }
  json::Value* parent = QO_TRY(Parent(doc, toks, path));
  if (parent->is_object()) {
    if (replace && !parent->contains(toks.back()))
      return Fail(fmt::format("replace operation does not apply: doc is missing key: {}", path));
    (*parent)[toks.back()] = std::move(value);
    return Ok();
  }
  if (parent->is_array()) {
    size_t n = QO_TRY(Index(toks.back(), parent->size(), !replace));
    if (replace) (*parent)[n] = std::move(value);
    else parent->insert(parent->begin() + static_cast<std::ptrdiff_t>(n), std::move(value));
    return Ok();
  }
  return Fail(fmt::format("doc is missing path: \"{}\"", path));
}

}  // namespace

// The operations change this function's own copy, so the caller's document stays as it was when
// one of them fails.
Result<json::Value> JSONPatch(json::Value target, const json::Value& patch) {
  if (!patch.is_array()) return Fail("invalid JSON patch: not an array of operations");
  for (const auto& op : patch) {
    if (!op.is_object() || !op.contains("op") || !op["op"].is_string())
      return Fail("invalid JSON patch: operation missing \"op\"");
    std::string name = op["op"];
    std::string path = op.value("path", "");
    if (name == "add" || name == "replace") {
      if (!op.contains("value")) return Fail(fmt::format("invalid JSON patch: {} operation has no value", name));
      QO_TRY(Add(target, path, op["value"], name == "replace"));
    } else if (name == "remove") {
      QO_TRY(Remove(target, path));
    } else if (name == "move" || name == "copy") {
      std::string from = op.value("from", "");
      json::Value v = QO_TRY(Get(target, from));
      // The value was copied out first, and the target path is read after the removal. Moving /0
      // to /2 in [a, b, c] leaves [b, c], then appends, giving [b, c, a].
      if (name == "move") QO_TRY(Remove(target, from));
      QO_TRY(Add(target, path, std::move(v), false));
    } else if (name == "test") {
      json::Value v = QO_TRY(Get(target, path));
      // A failed test fails the whole patch, which makes the other operations conditional on it. A
      // test without a value compares with null.
      if (v != op.value("value", json::Value())) return Fail(fmt::format("testing value {} failed", path));
    } else {
      return Fail(fmt::format("Unexpected kind: {}", name));
    }
  }
  return target;
}

}  // namespace qo::apiserver
