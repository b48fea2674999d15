/*
 * Compares rendered manifests with the expected ones of a test and turns the differences into a
 * coloured report. The rendered YAML stream is split into documents and parsed, and each expected
 * object is paired with the first rendered object that fits its identity. The pair goes through
 * the field check, and on a mismatch the report lists the field errors followed by a diff cut down
 * to the fields the expectation mentions. Assertions drives these steps and sends the progress
 * events. An expected object only has to describe part of a rendered one to be paired with it.
 */
#include "cmd/qo/tests/assertions.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "internal/style/style.h"
#include "internal/tests/check/check.h"
#include "lib/difflib/difflib.h"
#include "lib/yaml/marshal.h"
#include "lib/yaml/reader.h"

namespace qo::cmd::testcmd {

namespace {

// Missing, non-string and empty values all read as "", so callers treat an empty result as "not
// given".
std::string Text(const json::Value& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Returns a pointer into `obj`, valid only while that object lives and is not changed, or null
// when there is no metadata object.
const json::Value* Metadata(const json::Value& obj) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find("metadata");
  if (it == obj.end() || !it->is_object()) return nullptr;
  return &*it;
}

std::map<std::string, std::string> Annotations(const json::Value& obj) {
  std::map<std::string, std::string> out;
  const json::Value* md = Metadata(obj);
  if (!md) return out;
  auto it = md->find("annotations");
  if (it == md->end() || !it->is_object()) return out;
  // A value that is not a string is kept as an empty text, so its key still takes part in the
  // matching.
  for (const auto& [k, v] : it->items()) out[k] = v.is_string() ? v.get<std::string>() : "";
  return out;
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Both sides go through the same marshaller, so differences in the formatting of the source files
// do not show up. A marshalling failure is returned as the error.
Result<std::string> Diff(const json::Value& expected, const json::Value& actual) {
  std::string a = QO_TRY(yaml::Marshal(expected));
  std::string b = QO_TRY(yaml::Marshal(actual));
  return difflib::UnifiedDiff(
      {.a = difflib::SplitLines(a), .b = difflib::SplitLines(b), .from_file = "expected", .to_file = "actual"});
}

Error ResourceError(const json::Value& expected, const json::Value& actual, std::vector<std::string> field_errors) {
  const json::Value* md = Metadata(actual);
  std::string name = md ? Text(*md, "name") : "";
  std::string ns = md ? Text(*md, "namespace") : "";
  // Name "web" in namespace "prod" gives "prod/web", so the title reads like
  // "apps/v1/Deployment/prod/web". Without a name it is "*", even if a namespace is present.
  std::string who = name.empty() ? "*" : (ns.empty() ? name : ns + "/" + name);
  std::string title = fmt::format("{}/{}/{}", Text(actual, "apiVersion"), Text(actual, "kind"), who);
  std::string rule(title.size(), '-');
  std::vector<std::string> lines{rule, title, rule};
  // Sorted so that the report does not depend on the order in which the check finds the errors.
  std::sort(field_errors.begin(), field_errors.end());
  for (auto& e : field_errors) lines.push_back("* " + e);
  lines.push_back("");
  // If the diff cannot be produced, its error becomes one more bullet and the field errors are
  // still reported.
  auto diff = Diff(expected, Reduce(expected, actual));
  if (diff) lines.push_back(*diff);
  else lines.push_back("* " + diff.error().Message());
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text += "\n";
    text += lines[i];
  }
  return New(std::move(text));
}

// Returns nullopt on a match. The first rendered object that fits is the only one checked: if its
// fields differ, later candidates are not tried.
std::optional<Error> MatchExpectedManifest(const json::Value& expected, const std::vector<json::Value>& rendered) {
  const json::Value* candidate = nullptr;
  for (const auto& r : rendered) {
    if (IsMatchingManifest(expected, r)) {
      candidate = &r;
      break;
    }
  }
  if (!candidate) {
    const json::Value* md = Metadata(expected);
    return Errorf("no actual resource found: {}/{}/{}", Text(expected, "apiVersion"), Text(expected, "kind"),
                  md ? Text(*md, "name") : "");
  }
  // A copy, because ownerReferences may be erased below and the rendered list is shared by all
  // expectations.
  json::Value actual = *candidate;
  const json::Value* emd = Metadata(expected);
  bool expects_owners = emd && emd->contains("ownerReferences");
  // Owner references are compared only when the expectation names them.
  if (!expects_owners && actual.contains("metadata") && actual["metadata"].is_object())
    actual["metadata"].erase("ownerReferences");
  auto errs = tests::check::Check(expected, actual);
  // A check that could not run at all is reported as such, apart from a check that ran and found
  // differences.
  if (!errs) return Wrap(errs.error(), "error during manifest check");
  if (errs->empty()) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& e : *errs) texts.push_back(e.Error());
  return ResourceError(expected, actual, std::move(texts));
}

}  // namespace

// Splits at separators and drops blank pieces. For "a: 1\n---\nb: 2" the separator is found at
// offset 5, which yields "a: 1"; the next piece starts at 8, after the dashes, and is trimmed to
// "b: 2".
std::vector<std::string> ParseManifests(std::string_view stream) {
  // A document separator is "---" at the start of a line, followed by the
  // line's end or a blank; what follows it on the line belongs to the next
  // document. Three dashes anywhere else are part of a value.
  auto separator_at = [&](size_t i) {
    if (i != 0 && stream[i - 1] != '\n') return false;
    // compare shortens the range at the end of the stream, so fewer than three remaining
    // characters simply differ. It would throw for an offset beyond the size, which the loop
    // condition rules out.
    if (stream.compare(i, 3, "---") != 0) return false;
    size_t after = i + 3;
    return after == stream.size() || stream[after] == '\n' || stream[after] == '\r' || stream[after] == ' ' ||
           stream[after] == '\t';
  };
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t line = 0; line <= stream.size();) {
    size_t end = stream.find('\n', line);
    if (separator_at(line)) {
      std::string piece = Trim(stream.substr(at, line - at));
      if (!piece.empty()) out.push_back(std::move(piece));
      at = line + 3;
    }
    if (end == std::string_view::npos) break;
    line = end + 1;
  }
  // The last document has no separator after it, so it is added here. A stream without separators
  // comes out as this one piece.
  std::string piece = Trim(stream.substr(std::min(at, stream.size())));
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

// Pieces that do not parse or are not objects are left out without an error; an expectation that
// needed one then ends as "no actual resource found".
std::vector<json::Value> ConvertToUnstructured(const std::vector<std::string>& pieces) {
  std::vector<json::Value> out;
  for (const auto& p : pieces) {
    auto v = yaml::YAMLToJSON(p);
    if (v && v->is_object()) out.push_back(std::move(*v));
  }
  return out;
}

// apiVersion and kind must be equal, the name only if the expectation has one. Its annotations
// must all be present with equal values, while the rendered object may carry more. The namespace
// plays no part in choosing the candidate.
bool IsMatchingManifest(const json::Value& expected, const json::Value& rendered) {
  if (Text(rendered, "apiVersion") != Text(expected, "apiVersion")) return false;
  if (Text(rendered, "kind") != Text(expected, "kind")) return false;
  const json::Value* emd = Metadata(expected);
  std::string name = emd ? Text(*emd, "name") : "";
  if (!name.empty()) {
    const json::Value* rmd = Metadata(rendered);
    if (!rmd || Text(*rmd, "name") != name) return false;
  }
  auto have = Annotations(rendered);
  for (const auto& [k, v] : Annotations(expected)) {
    auto it = have.find(k);
    if (it == have.end() || it->second != v) return false;
  }
  return true;
}

// Yields at most one error per expected object, in their order. Rendered objects that no
// expectation fits are not reported, and one rendered object may serve several expectations.
std::vector<Error> CompareManifests(const std::vector<json::Value>& rendered, const std::vector<json::Value>& expected) {
  std::vector<Error> out;
  for (const auto& e : expected)
    if (auto err = MatchExpectedManifest(e, rendered)) out.push_back(*err);
  return out;
}

namespace {

// Keeps the parts of `act` that `exp` mentions. With spec {replicas: 1} expected and {replicas: 2,
// paused: true} rendered, {replicas: 2} remains. Lists and scalars are returned whole, since only
// objects are cut down.
json::Value ReduceAt(const json::Value& exp, const json::Value& act, int depth, bool in_metadata) {
  if (!exp.is_object() || !act.is_object()) return act;
  json::Value out = json::Value::object();
  for (const auto& [k, v] : act.items()) {
    auto it = exp.find(k);
    // The identifying fields survive even if not expected, but only in their proper place:
    // apiVersion and kind at the top, name and ownerReferences directly under the top-level
    // metadata. If the expectation has no metadata at all, the whole block is dropped.
    bool always = (depth == 0 && (k == "apiVersion" || k == "kind")) ||
                  (in_metadata && (k == "name" || k == "ownerReferences"));
    if (it == exp.end() && !always) continue;
    out[k] = it == exp.end() ? v : ReduceAt(*it, v, depth + 1, depth == 0 && k == "metadata");
  }
  return out;
}

}  // namespace

json::Value Reduce(const json::Value& expected, const json::Value& actual) { return ReduceAt(expected, actual, 0, false); }

// Colours line by line, by the first characters of each line. Every line gets a newline, the last
// included, so "a\nb" comes out as "a\nb\n".
std::string FormatDiffError(std::string_view text, const term::Renderer& renderer) {
  // The palette's colours are pale enough that a 16-colour terminal shows
  // them all as white; there the basic colours keep the sides apart.
  const bool basic = renderer.profile == term::Profile::kAnsi16;
  auto colour = [&](const term::AdaptiveColor& palette, int ansi) {
    return term::Style().Foreground(basic ? term::AdaptiveColor(term::Color::Ansi16(ansi)) : palette);
  };
  const term::Style red = colour(style::ErrorColor, 1);
  const term::Style green = colour(style::SuccessColor, 2);
  const term::Style yellow = colour(style::WarningColor, 3);
  std::string out;
  size_t at = 0;
  while (true) {
    size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    const term::Style* s = nullptr;
    // Exactly three dashes mark the diff's file header; the longer dash rules around a report
    // title stay uncoloured.
    if (line.starts_with("---") && !line.starts_with("----")) s = &red;
    else if (line.starts_with("+++")) s = &green;
    else if (line.starts_with("@@")) s = &yellow;
    else if (line.starts_with("- ")) s = &red;
    else if (line.starts_with("+ ")) s = &green;
    out += s ? s->Render(line, renderer) : std::string(line);
    out += "\n";
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

// An empty outcome means success; otherwise it holds the text for display and the error. Each path
// sends the started event first and then one event for success or failure under the same title.
AssertOutcome Assertions(std::string_view rendered, std::string_view test_name,
                         const std::vector<json::Value>& expected, async::EventChannel* events,
                         const term::Renderer& renderer) {
  std::string title = fmt::format("Assert {}", test_name);
  async::SendEvent(events, title, async::EventStatusStarted);
  std::vector<json::Value> objects = ConvertToUnstructured(ParseManifests(rendered));
  // All expectations are checked before any comparison, and the first one without a kind ends the
  // assertion. An empty kind would otherwise equal the missing kind of a rendered object.
  for (const auto& e : expected) {
    std::string problem;
    if (!e.is_object()) problem = "Object 'Kind' is missing in '" + e.dump() + "'";
    else if (Text(e, "kind").empty()) problem = "Object 'Kind' is missing in '" + e.dump() + "'";
    if (!problem.empty()) {
      Error err = New("failed to unmarshal expected assertion: " + problem);
      async::SendEvent(events, title, async::EventStatusFailure);
      return {err.Message(), err};
    }
  }
  std::vector<Error> errs = CompareManifests(objects, expected);
  if (errs.empty()) {
    async::SendEvent(events, title, async::EventStatusSuccess);
    return {};
  }
  std::optional<Error> joined = Join(std::move(errs));
  async::SendEvent(events, title, async::EventStatusFailure);
  // Colours go only into the display text; the error keeps the plain message.
  return {FormatDiffError(joined->Message(), renderer), joined};
}

}  // namespace qo::cmd::testcmd
