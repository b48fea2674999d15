/*
 * Takes a request apart for the verb handlers and puts their results into the form of an answer.
 * ParseResourcePath splits the path and asks the store's types how to read it, then derives the
 * verb from the method, the name and the watch parameter. ParseBody picks a decoder by media type
 * and turns decoding failures into API errors, which OutcomeOf makes into replies. AskedAs and
 * Shape belong together: the first reduces an Accept header to a form name, and the second renders
 * an object by the name kept in the Call.
 */
#include "lib/kube/apiserver/request.h"

#include <cctype>
#include <set>

#include <fmt/format.h>

#include "lib/json/parse.h"
#include "lib/kube/apiserver/object.h"
#include "lib/kube/apiserver/protobuf.h"
#include "lib/kube/apiserver/store.h"
#include "lib/kube/apiserver/table.h"
#include "lib/yaml/reader.h"

namespace qo::apiserver {
namespace {

// "a%2Fb" becomes "a/b", while a percent sign without two hex digits behind it is kept as it
// stands. Both digits are checked first, so std::stoi has no reason to throw.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}


}  // namespace

// Splitting comes before decoding, so an escaped slash stays inside its segment. Empty pieces are
// dropped: "/api//v1/" gives "api" and "v1".
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > pos) out.push_back(Unescape(path.substr(pos, slash - pos)));
    pos = slash + 1;
  }
  return out;
}


void ParseResourcePath(const Store& store, RequestInfo& info) {
  std::vector<std::string> segs = Segments(info.path);
  // Where a resource path starts, and its parts.
  size_t base = 0;
  GVR gv;
  if (segs.size() >= 2 && segs[0] == "api") {
    gv = {"", segs[1], ""};
    base = 2;
  } else if (segs.size() >= 3 && segs[0] == "apis") {
    gv = {segs[1], segs[2], ""};
    base = 3;
  }
  // Paths outside api and apis, and those that end at the version, name no resource; the verb
  // stays empty for them.
  if (base == 0 || segs.size() <= base) return;
  std::vector<std::string> rest(segs.begin() + static_cast<std::ptrdiff_t>(base), segs.end());
  auto namespaced_resource = [&](const std::string& r) {
    auto t = store.Find({gv.group, gv.version, r});
    return t && t->namespaced;
  };
  // A namespace is itself an object with subresources, so the third part decides.
  // "namespaces/x/pods" is pods in namespace x, but in "namespaces/x/status" no namespaced type is
  // called status, so it is the status of the namespace object x.
  if (rest.size() >= 3 && rest[0] == "namespaces" && namespaced_resource(rest[2])) {
    info.namespace_ = rest[1];
    rest.erase(rest.begin(), rest.begin() + 2);
  }
  info.gvr = {gv.group, gv.version, rest[0]};
  if (rest.size() >= 2) info.name = rest[1];
  if (rest.size() >= 3) info.subresource = rest[2];
  if (rest.size() > 3) info.gvr.resource.clear();  // nothing serves deeper paths
  bool has_name = !info.name.empty();
  const std::string& m = info.method;
  // The watch parameter counts only without a name; a GET of a named object is a get either way.
  // Methods not listed here leave the verb empty.
  if (m == "GET" || m == "HEAD") info.verb = has_name ? "get" : (QueryTrue(info.query, "watch") ? "watch" : "list");
  else if (m == "POST") info.verb = "create";
  else if (m == "PUT") info.verb = "update";
  else if (m == "PATCH") info.verb = "patch";
  else if (m == "DELETE") info.verb = has_name ? "delete" : "deletecollection";
}

// An absent key and one with an empty value both read as "".
std::string QueryValue(const std::multimap<std::string, std::string>& q, const std::string& key) {
  auto it = q.find(key);
  return it == q.end() ? "" : it->second;
}

bool QueryTrue(const std::multimap<std::string, std::string>& q, const std::string& key) {
  std::string v = QueryValue(q, key);
  return v == "true" || v == "1";
}

// Without a semicolon the whole text is kept. Case is not folded, so callers compare exact
// lower-case names.
std::string MediaType(const std::string& content_type) {
  std::string t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

Result<json::Value> ParseBody(const std::string& content_type, const std::string& body) {
  std::string mt = MediaType(content_type);
  // The empty entry lets a request without a content type be read as JSON.
  static const std::set<std::string> kKnown = {"",
                                               "application/json",
                                               "application/yaml",
                                               "application/apply-patch+yaml",
                                               "application/merge-patch+json",
                                               "application/strategic-merge-patch+json",
                                               "application/json-patch+json"};
  if (mt == "application/vnd.kubernetes.protobuf") {
    auto v = DecodeProtobuf(body);
    if (v) return *v;
    // An unknown kind is not answered here: it falls through to the check below, and as protobuf
    // is not in `kKnown` it gets the 415.
    if (!qo::Is(v.error(), kUnknownProtobufKind))
      return std::unexpected(BadRequest(fmt::format("the body of the request could not be decoded: {}",
                                                    v.error().Message())));
  }
  if (!kKnown.contains(mt))
    return std::unexpected(StatusError(415, "UnsupportedMediaType",
                                       "the body of the request was in an unknown format - accepted media types "
                                       "include: application/json, application/yaml",
                                       json::Value::object()));
  if (mt == "application/yaml" || mt == "application/apply-patch+yaml") {
    auto v = yaml::YAMLToJSON(body);
    if (!v) return std::unexpected(BadRequest(fmt::format("error decoding YAML: {}", v.error().Message())));
    return *v;
  }
  auto v = json::Parse(body);
  if (!v) return std::unexpected(BadRequest(fmt::format("the body of the request could not be decoded: {}",
                                                        v.error().Message())));
  return *v;
}


// The first entry that is recognised wins, in the order written; q weights are not looked at.
// "application/json;as=Table,application/json" gives "Table", and the same entries in reverse
// order give "".
std::string AskedAs(const std::string& accept) {
  size_t pos = 0;
  while (pos < accept.size()) {
    size_t comma = accept.find(',', pos);
    std::string part = accept.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? accept.size() : comma + 1;
    if (part.find("as=Table") != std::string::npos) return "Table";
    // Has to be tested before the next line, whose text is a prefix of this one and would match
    // lists as well.
    if (part.find("as=PartialObjectMetadataList") != std::string::npos) return "PartialObjectMetadataList";
    if (part.find("as=PartialObjectMetadata") != std::string::npos) return "PartialObjectMetadata";
    if (part.find("application/json") != std::string::npos || part.find("*/*") != std::string::npos) return "";
  }
  return "";
}

Outcome OutcomeOf(const Reply& reply) { return Outcome{reply.code, {}, reply.body, reply.content_type}; }

Outcome OutcomeOf(const Error& err) { return OutcomeOf(ReplyOf(err)); }

// A single object asked for as a table becomes a table of one row that carries the object's own
// resourceVersion. The list form of partial metadata gives plain partial metadata here, as there
// is just one object.
json::Value Shape(const Call& call, const json::Value& obj) {
  if (call.as == "Table")
    return TableOf({obj}, json::Value{{"resourceVersion", json::FindString(obj, {"metadata", "resourceVersion"})}}, call.include);
  if (call.as == "PartialObjectMetadata" || call.as == "PartialObjectMetadataList") return PartialMetadata(obj);
  return obj;
}

}  // namespace qo::apiserver
