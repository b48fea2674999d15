/*
 * Turns kubeconfig text and JSON into a Config and back. The file form keeps clusters, users and
 * contexts as lists of named entries, while Config keeps them as maps, so FromFile and ToFile sit
 * in the middle of every conversion. Load parses YAML and goes through FromVersionedJSON;
 * FromKeyedJSON takes JSON that is already in map form, rewrites it into lists and joins the same
 * path; FromStoredJSON chooses between the two. The redaction functions at the end change a Config
 * in place, so they need a copy when the real values are still wanted.
 */
#include "lib/kube/kubeconfig/codec.h"

#include <utility>

#include "lib/json/base64.h"
#include "lib/yaml/reader.h"
#include "lib/yaml/writer.h"

namespace qo::kubeconfig {

// ---------------------------------------------------------------------------
// Extensions in the file form: [{"name": n, "extension": {...}}, ...].

}  // namespace qo::kubeconfig

// Starting from an array makes an empty map come out as [] and not as null.
void qo::json::Adapter<qo::kubeconfig::Extensions>::Encode(const qo::kubeconfig::Extensions& v,
                                                           OrderedValue& out) {
  out = OrderedValue::array();
  for (const auto& [name, ext] : v) {
    OrderedValue item = OrderedValue::object();
    item["name"] = name;
    item["extension"] = OrderedValue(ext);
    out.push_back(std::move(item));
  }
}

// Null input gives an empty map and null entries are skipped. A missing or null name counts as "",
// so the list [{}, {}] fails with a duplicate name "". After an error, `out` may hold the entries
// read before it.
qo::Status qo::json::Adapter<qo::kubeconfig::Extensions>::Decode(const Value& in,
                                                                 qo::kubeconfig::Extensions& out) {
  out.clear();
  if (in.is_null()) return Ok();
  if (!in.is_array()) {
    return Fail(Errorf("json: cannot decode {} as []NamedExtension", detail::KindName(in)));
  }
  for (const Value& item : in) {
    if (item.is_null()) continue;
    if (!item.is_object()) {
      return Fail(Errorf("json: cannot decode {} as NamedExtension", detail::KindName(item)));
    }
    std::string name;
    if (auto it = item.find("name"); it != item.end() && !it->is_null()) {
      if (!it->is_string()) {
        return Fail(Errorf("json: cannot decode {} in field NamedExtension.name as string",
                           detail::KindName(*it)));
      }
      name = it->get<std::string>();
    }
    // Stays null when the entry has no "extension", and the name is kept all the same.
    Value ext;
    if (auto it = item.find("extension"); it != item.end()) ext = *it;
    // Tested before emplace, which would silently keep the first of two entries with the same
    // name.
    if (out.contains(name)) return Fail(Errorf("duplicate name \"{}\" in list", name));
    out.emplace(std::move(name), std::move(ext));
  }
  return Ok();
}

namespace qo::kubeconfig {

namespace {

// Members that are not known do not fail the decoding, and names must match in case: "Clusters" is
// not read as "clusters".
const json::DecodeOptions kDecode{.disallow_unknown_fields = false, .case_sensitive = true};

// Only the two older versions get a default mode. With any other apiVersion an empty mode stays
// empty, so that a later check can ask for it.
void ApplyDefaults(AuthInfo& a) {
  if (a.exec && a.exec->interactive_mode.empty() &&
      (a.exec->api_version == "client.authentication.k8s.io/v1beta1" ||
       a.exec->api_version == "client.authentication.k8s.io/v1alpha1")) {
    a.exec->interactive_mode = kIfAvailableExecInteractiveMode;
  }
}

// Gives "" for a missing member and for one that is not a string alike, so a caller that must
// reject wrong types has to test for them itself.
std::string StringMember(const json::Value& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The apiVersion and kind of a document, with kubectl's error for a value
// that is not an object.
Status CheckTypeMeta(const json::Value& v) {
  if (!v.is_object()) {
    return Fail(Errorf(
        "couldn't get version/kind; json parse error: json: cannot decode {} as an object with apiVersion and kind",
        json::detail::KindName(v)));
  }
  // Missing and null values pass here and get their defaults below; a number, for example, is an
  // error.
  for (const char* key : {"apiVersion", "kind"}) {
    auto it = v.find(key);
    if (it != v.end() && !it->is_string() && !it->is_null()) {
      return Fail(Errorf(
          "couldn't get version/kind; json parse error: json: cannot decode {} in field .{} as string",
          json::detail::KindName(*it), key));
    }
  }
  std::string version = StringMember(v, "apiVersion");
  std::string kind = StringMember(v, "kind");
  // Each default is filled in on its own, so a file with neither field is accepted, and
  // {"apiVersion": "v2"} fails with no kind "Config" registered for version "v2".
  if (version.empty()) version = "v1";
  if (kind.empty()) kind = "Config";
  if (version != "v1" || kind != "Config") {
    return Fail(Errorf("no kind \"{}\" is registered for version \"{}\"", kind, version));
  }
  return Ok();
}

// These fields hold decoded bytes, so the placeholder is treated as the base64 form of the value.
void SetBytes(Bytes& b, std::string_view base64_text) { b = json::DecodeBase64(base64_text).bytes; }

}  // namespace

// The pointer leads into this Config's own map: it is null when the name is absent, and it is
// valid only while the Config and that entry exist.
const Cluster* Config::FindCluster(const std::string& name) const {
  auto it = clusters.find(name);
  return it == clusters.end() ? nullptr : &it->second;
}
const AuthInfo* Config::FindAuthInfo(const std::string& name) const {
  auto it = auth_infos.find(name);
  return it == auth_infos.end() ? nullptr : &it->second;
}
const Context* Config::FindContext(const std::string& name) const {
  auto it = contexts.find(name);
  return it == contexts.end() ? nullptr : &it->second;
}

// A lone current-context is enough to make a config not empty. The `unknown` member is not looked
// at.
bool IsConfigEmpty(const Config& c) {
  return c.clusters.empty() && c.auth_infos.empty() && c.contexts.empty() && c.current_context.empty() &&
         c.extensions.empty() && c.preferences == Preferences{};
}

namespace {

// Moves named entries into a map; a name given twice is an error.
template <typename N, typename V, typename Get>
Status Unlist(std::vector<N>& list, std::map<std::string, V>& out, Get get) {
  for (auto& n : list) {
    // Must come before the move below, as the message still needs the name.
    if (out.contains(n.name)) return Fail(Errorf("duplicate name \"{}\" in list", n.name));
    // `get` returns a reference into the list entry, so the value is moved and not copied; the
    // list is left with emptied entries.
    out.emplace(std::move(n.name), std::move(get(n)));
  }
  return Ok();
}

}  // namespace

// Takes the File by value and moves its parts out. The sections are read in a fixed order, so with
// duplicates in several of them the error is about clusters first, then users, then contexts.
Result<Config> FromFile(File file) {
  Config c;
  c.preferences = std::move(file.preferences);
  QO_TRY(Unlist(file.clusters, c.clusters, [](NamedCluster& n) -> Cluster& { return n.cluster; }));
  // Defaults are set here because both the versioned and the keyed form pass through this
  // function.
  QO_TRY(Unlist(file.users, c.auth_infos, [](NamedAuthInfo& n) -> AuthInfo& {
    ApplyDefaults(n.user);
    return n.user;
  }));
  QO_TRY(Unlist(file.contexts, c.contexts, [](NamedContext& n) -> Context& { return n.context; }));
  c.current_context = std::move(file.current_context);
  c.extensions = std::move(file.extensions);
  c.unknown = std::move(file.unknown);
  return c;
}

// Kind and version are always set, so the output passes CheckTypeMeta when it is read again. The
// maps are sorted by name, so users read in the order b, a are written as a, b.
File ToFile(const Config& c) {
  File f;
  f.kind = "Config";
  f.api_version = "v1";
  f.preferences = c.preferences;
  for (const auto& [name, v] : c.clusters) f.clusters.push_back({name, v});
  for (const auto& [name, v] : c.auth_infos) f.users.push_back({name, v});
  for (const auto& [name, v] : c.contexts) f.contexts.push_back({name, v});
  f.current_context = c.current_context;
  f.extensions = c.extensions;
  f.unknown = c.unknown;
  return f;
}

Result<Config> FromVersionedJSON(const json::Value& value) {
  // Done before decoding, so a document of another kind is reported as such and not through some
  // field that does not fit.
  QO_TRY(CheckTypeMeta(value));
  File file = QO_TRY(json::FromJSON<File>(value, kDecode));
  return FromFile(std::move(file));
}

Result<Config> Load(std::string_view data) {
  if (data.empty()) return Config{};
  json::Value v = QO_TRY(yaml::YAMLToJSON(data));
  // Text can be non-empty and still have a null YAML value; like no text at all, it is an empty
  // config and not an error.
  if (v.is_null()) return Config{};
  return FromVersionedJSON(v);
}

// ToFile copies tokens, passwords and keys unchanged. For output meant to be shown, call
// RedactSecrets or ShortenConfig on a copy first.
Result<std::string> Write(const Config& config) { return yaml::JSONToYAML(json::ToJSON(ToFile(config))); }

json::Value ToVersionedJSON(const Config& config) { return json::Value(json::ToJSON(ToFile(config))); }

// For example, {"users": {"a": {"token": "t"}}} becomes {"users": [{"name": "a", "user": {"token":
// "t"}}]} and is then decoded as a File.
Result<Config> FromKeyedJSON(const json::Value& value) {
  if (value.is_null()) return Config{};
  if (!value.is_object()) {
    return Fail(Errorf("json: cannot decode {} as api.Config", json::detail::KindName(value)));
  }
  // Rewritten into the file form, then read as such: the entries' own
  // members are the same in both forms.
  json::Value file = value;
  // Dropped without a check: this form does not go through CheckTypeMeta.
  file.erase("kind");
  file.erase("apiVersion");
  // {"name": {...}} -> [{"name": "name", member: {...}}]
  auto relist = [](json::Value& entries, const char* member) {
    if (!entries.is_object()) return;
    json::Value list = json::Value::array();
    for (auto& [name, body] : entries.items()) {
      json::Value entry = body;
      // Removed so that it does not reach the decoder as a member of the cluster, user or context.
      if (entry.is_object()) entry.erase("LocationOfOrigin");
      list.push_back(json::Value{{"name", name}, {member, std::move(entry)}});
    }
    entries = std::move(list);
  };
  auto relist_extensions = [](json::Value& holder) -> Status {
    // A holder of the wrong type is passed over here and left to the checks and the decoding that
    // follow.
    if (!holder.is_object()) return Ok();
    auto it = holder.find("extensions");
    if (it == holder.end() || it->is_null()) return Ok();
    if (!it->is_object()) {
      return Fail(Errorf("json: cannot decode {} in field .extensions as map",
                         json::detail::KindName(*it)));
    }
    json::Value list = json::Value::array();
    for (auto& [name, ext] : it->items()) list.push_back(json::Value{{"name", name}, {"extension", ext}});
    *it = std::move(list);
    return Ok();
  };
  QO_TRY(relist_extensions(file));
  if (auto it = file.find("preferences"); it != file.end()) QO_TRY(relist_extensions(*it));
  struct Section {
    const char* key;
    const char* member;
  };
  for (Section s : {Section{"clusters", "cluster"}, Section{"users", "user"}, Section{"contexts", "context"}}) {
    auto it = file.find(s.key);
    if (it == file.end()) continue;
    if (it->is_object()) {
      // Has to run before relist, while the bodies are still reachable as map values. `body`
      // refers into `file`, so the change is made in place and relist then copies the rewritten
      // extensions.
      for (auto& [name, body] : it->items()) QO_TRY(relist_extensions(body));
    }
    json::Value& entries = *it;
    // A null section is let through, and relist leaves it as it is.
    if (!entries.is_null() && !entries.is_object()) {
      return Fail(Errorf("json: cannot decode {} in field Config.{} as map[string]*api.{}",
                         json::detail::KindName(entries), s.key,
                         std::string_view(s.key) == "users"      ? "AuthInfo"
                         : std::string_view(s.key) == "clusters" ? "Cluster"
                                                                 : "Context"));
    }
    relist(entries, s.member);
  }
  File f = QO_TRY(json::FromJSON<File>(file, kDecode));
  return FromFile(std::move(f));
}

Result<Config> FromStoredJSON(const json::Value& value) {
  // One non-empty string in either field is enough to mark the file form.
  if (value.is_object() && (!StringMember(value, "apiVersion").empty() || !StringMember(value, "kind").empty())) {
    return FromVersionedJSON(value);
  }
  if (value.is_object()) {
    for (const char* key : {"apiVersion", "kind"}) {
      auto it = value.find(key);
      // A value such as {"kind": 5} is sent to the versioned reader because CheckTypeMeta rejects
      // it there; the keyed reader would erase the field and accept the rest. Empty strings and
      // nulls do not count as a mark, so {"kind": ""} is read as keyed.
      if (it != value.end() && !it->is_string() && !it->is_null()) return FromVersionedJSON(value);
    }
  }
  return FromKeyedJSON(value);
}

// Only values that are set are replaced, so an absent token does not look like a hidden one.
// Certificates are left as they are.
void RedactSecrets(Config& config) {
  for (auto& [name, a] : config.auth_infos) {
    if (!a.client_key_data.empty()) SetBytes(a.client_key_data, kRedacted);
    if (!a.token.empty()) a.token = kRedacted;
    if (!a.password.empty()) a.password = kRedacted;
  }
}

// Goes further than RedactSecrets: client certificates and cluster CA data are replaced too. Byte
// fields get kDataOmitted, while tokens and passwords get kRedacted.
void ShortenConfig(Config& config) {
  for (auto& [name, a] : config.auth_infos) {
    if (!a.client_key_data.empty()) SetBytes(a.client_key_data, kDataOmitted);
    if (!a.client_certificate_data.empty()) SetBytes(a.client_certificate_data, kDataOmitted);
    if (!a.token.empty()) a.token = kRedacted;
    if (!a.password.empty()) a.password = kRedacted;
  }
  for (auto& [name, c] : config.clusters) {
    if (!c.certificate_authority_data.empty()) SetBytes(c.certificate_authority_data, kDataOmitted);
  }
}

}  // namespace qo::kubeconfig
