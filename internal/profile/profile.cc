/*
 * Converts profiles between their stored JSON and the in-memory form, checks them, hides their
 * secrets for printing, and parses or builds control-plane addresses. Reading decodes into a plain
 * wire struct, fills in defaults, and then parses the embedded kubeconfig. Redacted output works
 * on a copy and goes through the same writer as stored output, so a member added to that writer
 * also appears in listings. The address parsers do not fail with an error: they return a result
 * whose `matched` is false.
 */
#include "internal/profile/profile.h"

#include <cctype>

#include "lib/kube/kubeconfig/codec.h"

namespace qo::profile {

namespace {

// The members of the stored form that decode directly.
struct WireProfile {
  std::string id;
  std::string profile_type;
  std::string token_type;
  std::string session;
  std::string account;
  std::string organization;
  std::string domain;
  // Kept as raw JSON because it comes in more than one form. It is parsed in a separate step after
  // the other members.
  json::Value space_kubeconfig;
  std::string current_kube_context;
  std::map<std::string, std::string> base;

  static constexpr std::string_view kName = "Profile";
  // Note the names: "profileType" is the kind of profile, while "type" is the kind of token.
  static constexpr auto kFields = json::Fields(
      json::Field(&WireProfile::id, "id"), json::Field(&WireProfile::profile_type, "profileType"),
      json::Field(&WireProfile::token_type, "type"), json::Field(&WireProfile::session, "session"),
      json::Field(&WireProfile::account, "account"), json::Field(&WireProfile::organization, "organization"),
      json::Field(&WireProfile::domain, "domain"), json::Field(&WireProfile::space_kubeconfig, "spaceKubeconfig"),
      json::Field(&WireProfile::current_kube_context, "currentKubeContext"),
      json::Field(&WireProfile::base, "base"));
};

void PutString(json::OrderedValue& out, const char* key, const std::string& value, bool always = false) {
  if (always || !value.empty()) out[key] = value;
}

}  // namespace

// Everything is built in a local profile and assigned at the end, so a failed read leaves this
// object as it was and a successful one keeps nothing of its old content.
Status Profile::UnmarshalJSON(const json::Value& in) {
  WireProfile w;
  // JSON null reads as an empty profile, which still gets the defaults below.
  if (!in.is_null()) {
    if (!in.is_object()) {
      return Fail(Errorf("json: cannot decode {} as profile.Profile", json::detail::KindName(in)));
    }
    QO_TRY(json::DecodeInto(in, w));
  }
  Profile p;
  p.ID = std::move(w.id);
  p.Type = std::move(w.profile_type);
  p.TokenType = std::move(w.token_type);
  p.Session = std::move(w.session);
  p.Account = std::move(w.account);
  p.Organization = std::move(w.organization);
  p.Domain = std::move(w.domain);
  p.CurrentKubeContext = std::move(w.current_kube_context);
  p.BaseConfig = std::move(w.base);
  // Account is kept as well, so {"account":"acme"} is written back with both "account" and
  // "organization" set to "acme".
  if (p.Organization.empty()) p.Organization = p.Account;
  if (p.Type.empty()) p.Type = kTypeCloud;
  // A null member is the same as none.
  if (!w.space_kubeconfig.is_null()) {
    // The parse must come before the move on the next line, which empties the wire value.
    p.SpaceKubeconfig = QO_TRY(kubeconfig::FromStoredJSON(w.space_kubeconfig));
    p.RawSpaceKubeconfig = std::move(w.space_kubeconfig);
  }
  *this = std::move(p);
  return Ok();
}

// The ordered object keeps keys in the order they are added, so the order of these calls is the
// order in the file.
json::OrderedValue Profile::MarshalJSON() const {
  json::OrderedValue out = json::OrderedValue::object();
  PutString(out, "id", ID);
  PutString(out, "profileType", Type);
  PutString(out, "type", TokenType, /*always=*/true);
  PutString(out, "session", Session);
  PutString(out, "account", Account);
  PutString(out, "organization", Organization);
  PutString(out, "domain", Domain);
  // The parsed kubeconfig goes first, so changes made to it reach the output. The raw JSON is
  // written only when there is no parsed one.
  if (SpaceKubeconfig) {
    out["spaceKubeconfig"] = json::OrderedValue(kubeconfig::ToVersionedJSON(*SpaceKubeconfig));
  } else if (!RawSpaceKubeconfig.is_null()) {
    out["spaceKubeconfig"] = json::OrderedValue(RawSpaceKubeconfig);
  }
  PutString(out, "currentKubeContext", CurrentKubeContext);
  if (!BaseConfig.empty()) {
    json::OrderedValue base = json::OrderedValue::object();
    for (const auto& [k, v] : BaseConfig) base[k] = v;
    out["base"] = std::move(base);
  }
  return out;
}

// Only the parsed kubeconfig counts here, not the raw JSON. An empty type passes, since turning it
// into "cloud" is done by UnmarshalJSON.
Status Profile::Validate() const {
  if (Type == kTypeCloud) {
    if (SpaceKubeconfig) return Fail("kubeconfig must not be set for cloud profiles");
    if (Organization.empty()) return Fail("organization must be set for cloud profiles");
  } else if (Type == kTypeDisconnected) {
    if (!SpaceKubeconfig) return Fail("kubeconfig must be set for disconnected profiles");
  }
  return Ok();
}

json::OrderedValue Redacted::MarshalJSON() const {
  // A copy, so that the caller's profile keeps its secrets.
  Profile p = profile;
  p.Session = p.Session.empty() ? "NONE" : "REDACTED";
  // The raw JSON in the copy is not redacted here. It stays out of the output only because
  // MarshalJSON prefers the parsed kubeconfig, so the two must be changed together.
  if (p.SpaceKubeconfig) {
    kubeconfig::RedactSecrets(*p.SpaceKubeconfig);
  } else if (!p.RawSpaceKubeconfig.is_null()) {
    // Never print a stored kubeconfig that was not read back.
    p.RawSpaceKubeconfig = nullptr;
  }
  return p.MarshalJSON();
}

namespace {

// Consumes `lit` at the front of `s`.
bool Eat(std::string_view& s, std::string_view lit) {
  if (!s.starts_with(lit)) return false;
  s.remove_prefix(lit.size());
  return true;
}

// Consumes one non-empty segment up to the next "/" or the end.
bool Segment(std::string_view& s, std::string& out) {
  size_t slash = s.find('/');
  size_t n = slash == std::string_view::npos ? s.size() : slash;
  if (n == 0) return false;
  out = std::string(s.substr(0, n));
  // The "/" itself is left in place, which is why the literals passed to Eat begin with one.
  s.remove_prefix(n);
  return true;
}

}  // namespace

SpacesK8sURL ParseSpacesK8sURL(std::string_view url) {
  static constexpr std::string_view kMarker = "/apis/spaces.morvane.io/v";
  // The base is everything before the marker; "/" is not in the group or the
  // name, so the last occurrence is the one that can match.
  for (size_t at = url.rfind(kMarker); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : url.rfind(kMarker, at - 1)) {
    // The marker ends in "v", so "v1beta1" leaves "1beta1" as the version. A bare "v" leaves an
    // empty segment and does not match.
    std::string_view rest = url.substr(at + kMarker.size());
    std::string version, group, name;
    if (!Segment(rest, version)) continue;
    if (!Eat(rest, "/namespaces/") || !Segment(rest, group)) continue;
    if (!Eat(rest, "/controlplanes/") || !Segment(rest, name)) continue;
    // Nothing may follow "/k8s", not even a slash, and there must be some text before the marker.
    if (rest != "/k8s" || at == 0) continue;
    return SpacesK8sURL{std::string(url.substr(0, at)), std::move(group), std::move(name), true};
  }
  return {};
}

MCPK8sURL ParseMCPK8sURL(std::string_view url) {
  // ".../v1/control[pP]lanes/<account>/<group>/<name>/k8s": the last five
  // segments are fixed by the form.
  static constexpr std::string_view kSuffix = "/k8s";
  if (!url.ends_with(kSuffix)) return {};
  std::string_view head = url.substr(0, url.size() - kSuffix.size());
  std::string parts[5];
  for (int i = 4; i >= 0; --i) {
    size_t slash = head.rfind('/');
    if (slash == std::string_view::npos) return {};
    parts[i] = std::string(head.substr(slash + 1));
    if (parts[i].empty()) return {};
    head = head.substr(0, slash);
  }
  if (head.empty() || parts[0] != "v1" || (parts[1] != "controlPlanes" && parts[1] != "controlplanes")) return {};
  return MCPK8sURL{parts[3], parts[4], true};
}

std::string ToSpacesK8sURL(std::string_view host, std::string_view group, std::string_view ctp) {
  std::string out = "https://";
  out += host;
  if (ctp.empty()) return out;
  out += "/apis/spaces.morvane.io/v1beta1/namespaces/";
  // Added without escaping. A group such as "a/b", or an empty one, gives an address that
  // ParseSpacesK8sURL does not match.
  out += group;
  out += "/controlplanes/";
  out += ctp;
  out += "/k8s";
  return out;
}

bool ParseLocalHostURL(std::string_view url) {
  static constexpr std::string_view kPrefix = "https://127.0.0.1:";
  if (!url.starts_with(kPrefix)) return false;
  std::string_view port = url.substr(kPrefix.size());
  if (port.size() != 5) return false;
  for (char c : port) {
    // Only digits are checked, not the port's range, so "00000" passes. The cast is needed because
    // isdigit is undefined for negative char values.
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace qo::profile

namespace qo::json {

// Hands over to UnmarshalJSON, so a profile nested in a larger document gets the same defaults and
// checks.
Status Adapter<profile::Profile>::Decode(const Value& in, profile::Profile& out) { return out.UnmarshalJSON(in); }

Status Adapter<profile::Redacted>::Decode(const Value& in, profile::Redacted& out) { return out.UnmarshalJSON(in); }

}  // namespace qo::json
