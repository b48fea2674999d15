/*
 * Reads and edits an image configuration directly in its ordered JSON document, with no typed copy
 * kept beside it. Getters look members up through Find and turn a missing or wrongly typed one
 * into an empty value, so they do not fail. Setters write into the same document, replacing a
 * container of the wrong type first, and Marshal therefore shows each change at once. Container
 * defaults live one level down under "config": getters reach them through ContainerMember, setters
 * through ContainerConfig, which creates the object when needed.
 */
#include "lib/oci/v1/config.h"

#include <ctime>

#include "lib/json/json.h"

namespace qo::oci::v1 {

namespace {

using OV = json::OrderedValue;

// Null, a missing member and a non-array all give an empty list. Elements that are not strings are
// dropped, so ["a",5,"b"] reads as a, b.
std::vector<std::string> Strings(const OV* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// Starts from an explicit array so that an empty list is written as [] and not as null.
OV StringArray(const std::vector<std::string>& v) {
  OV a = OV::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Returns null for a non-object too, which lets callers chain lookups without checking types. The
// pointer refers into obj and must not be kept across a change to the document.
const OV* Find(const OV& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return nullptr;
  return &*it;
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -0.25 s,
  // secs is 0 and frac is -250000000; borrowing one second gives secs -1 and frac 750000000,
  // printed as 1969-12-31T23:59:59.75Z.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its value: 5 ms is
    // "005000000", trimmed to "005".
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

ConfigFile::ConfigFile() {
  // Members are written in the order they are inserted here, so reordering these lines changes the
  // serialized bytes and with them the digest of the config.
  doc_ = OV::object();
  doc_["architecture"] = "";
  doc_["created"] = std::string(kZeroTime);
  doc_["os"] = "";
  doc_["rootfs"] = OV{{"type", "layers"}, {"diff_ids", OV::array()}};
  doc_["config"] = OV::object();
}

Result<ConfigFile> ConfigFile::Parse(std::string_view text) {
  auto v = json::ParseOrdered(text);
  if (!v) return Fail(Wrap(v.error(), "invalid image config"));
  // Only the top level is checked. Wrong types further down are left for the getters to read as
  // empty.
  if (!v->is_object()) return Fail("invalid image config: not a JSON object");
  return ConfigFile(std::move(*v));
}

std::string ConfigFile::Marshal() const {
  auto s = json::Marshal(doc_);
  return s ? std::move(*s) : std::string("{}");  // parsed or built from strings: always encodable
}

const OV* ConfigFile::Member(std::string_view key) const { return Find(doc_, key); }

std::string ConfigFile::StringMember(std::string_view key) const {
  const OV* v = Member(key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// With omit_empty an empty value removes the member; without it the member stays as "".
// Architecture and os use the second form, so they are present even when unset.
void ConfigFile::SetStringMember(std::string_view key, std::string_view v, bool omit_empty) {
  if (omit_empty && v.empty()) {
    doc_.erase(std::string(key));
    return;
  }
  doc_[std::string(key)] = std::string(v);
}

std::string ConfigFile::Architecture() const { return StringMember("architecture"); }
void ConfigFile::SetArchitecture(std::string_view v) { SetStringMember("architecture", v, false); }
std::string ConfigFile::OS() const { return StringMember("os"); }
void ConfigFile::SetOS(std::string_view v) { SetStringMember("os", v, false); }
std::string ConfigFile::Variant() const { return StringMember("variant"); }
void ConfigFile::SetVariant(std::string_view v) { SetStringMember("variant", v, true); }
std::string ConfigFile::OSVersion() const { return StringMember("os.version"); }
void ConfigFile::SetOSVersion(std::string_view v) { SetStringMember("os.version", v, true); }
std::string ConfigFile::Created() const { return StringMember("created"); }
void ConfigFile::SetCreated(std::string_view v) { SetStringMember("created", v, true); }
std::string ConfigFile::Author() const { return StringMember("author"); }
void ConfigFile::SetAuthor(std::string_view v) { SetStringMember("author", v, true); }

v1::Platform ConfigFile::Platform() const {
  v1::Platform p;
  p.os = OS();
  p.architecture = Architecture();
  p.variant = Variant();
  p.os_version = OSVersion();
  p.os_features = Strings(Member("os.features"));
  return p;
}

// Overwrites the platform as a whole: a variant, os.version or os.features missing from p is
// erased, so nothing of the previous platform is left behind.
void ConfigFile::SetPlatform(const v1::Platform& p) {
  SetOS(p.os);
  SetArchitecture(p.architecture);
  SetVariant(p.variant);
  SetOSVersion(p.os_version);
  if (p.os_features.empty()) {
    doc_.erase("os.features");
  } else {
    doc_["os.features"] = StringArray(p.os_features);
  }
}

std::vector<History> ConfigFile::GetHistory() const {
  std::vector<History> out;
  const OV* v = Member("history");
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : *v) {
    auto h = json::FromJSON<History>(e);
    // An entry that cannot be decoded becomes a blank History instead of being skipped, which
    // keeps the number and positions of the steps.
    out.push_back(h ? std::move(*h) : History{});
  }
  return out;
}

void ConfigFile::SetHistory(const std::vector<History>& h) {
  OV a = OV::array();
  for (const auto& e : h) a.push_back(json::ToJSON(e));
  doc_["history"] = std::move(a);
}

void ConfigFile::AppendHistory(const History& h) {
  // Indexing creates a null member when there is no history yet; the array check then covers both
  // that case and a value of another type.
  OV& a = doc_["history"];
  if (!a.is_array()) a = OV::array();
  a.push_back(json::ToJSON(h));
}

// Since unparsable entries are left out, an index into the result matches an index into the stored
// array only when all entries before it parse.
std::vector<Hash> ConfigFile::DiffIDs() const {
  std::vector<Hash> out;
  const OV* rootfs = Member("rootfs");
  if (rootfs == nullptr) return out;
  const OV* ids = Find(*rootfs, "diff_ids");
  for (const auto& s : Strings(ids)) {
    if (auto h = Hash::Parse(s)) out.push_back(*h);
  }
  return out;
}

// Replaces only diff_ids. An existing type and other members of rootfs are kept; a rootfs that is
// not an object is discarded.
void ConfigFile::SetDiffIDs(const std::vector<Hash>& ids) {
  OV& rootfs = doc_["rootfs"];
  if (!rootfs.is_object()) rootfs = OV::object();
  if (!rootfs.contains("type")) rootfs["type"] = "layers";
  OV a = OV::array();
  for (const auto& h : ids) a.push_back(h.String());
  rootfs["diff_ids"] = std::move(a);
}

// Changes the document even before the caller assigns anything, by adding or replacing "config".
// Getters use ContainerMember instead so that reading leaves the document untouched.
OV& ConfigFile::ContainerConfig() {
  OV& c = doc_["config"];
  if (!c.is_object()) c = OV::object();
  return c;
}

namespace {
const OV* ContainerMember(const OV& doc, std::string_view key) {
  const OV* c = Find(doc, "config");
  return c == nullptr ? nullptr : Find(*c, key);
}
}  // namespace

std::vector<std::string> ConfigFile::Env() const { return Strings(ContainerMember(doc_, "Env")); }
void ConfigFile::SetEnv(const std::vector<std::string>& env) { ContainerConfig()["Env"] = StringArray(env); }

// Works on the list Env returns, so elements that are not strings are gone once it is written
// back.
void ConfigFile::SetEnvVar(std::string_view name, std::string_view value) {
  std::vector<std::string> env = Env();
  std::string entry = std::string(name) + "=" + std::string(value);
  bool replaced = false;
  for (auto& e : env) {
    // The name must be followed directly by '='. Setting PATH leaves "PATHEXT=x" alone because the
    // character at index 4 is 'E'. Matches are overwritten in place, which keeps their order, and
    // repeated entries for one name all get the new value.
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      e = entry;
      replaced = true;
    }
  }
  if (!replaced) env.push_back(entry);
  SetEnv(env);
}

std::vector<std::string> ConfigFile::Entrypoint() const { return Strings(ContainerMember(doc_, "Entrypoint")); }
void ConfigFile::SetEntrypoint(const std::vector<std::string>& v) {
  ContainerConfig()["Entrypoint"] = StringArray(v);
}
std::vector<std::string> ConfigFile::Cmd() const { return Strings(ContainerMember(doc_, "Cmd")); }
void ConfigFile::SetCmd(const std::vector<std::string>& v) { ContainerConfig()["Cmd"] = StringArray(v); }

std::string ConfigFile::WorkingDir() const {
  const OV* v = ContainerMember(doc_, "WorkingDir");
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}
void ConfigFile::SetWorkingDir(std::string_view v) { ContainerConfig()["WorkingDir"] = std::string(v); }

std::string ConfigFile::User() const {
  const OV* v = ContainerMember(doc_, "User");
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}
void ConfigFile::SetUser(std::string_view v) { ContainerConfig()["User"] = std::string(v); }

// Labels whose value is not a string are left out, and the result is sorted by key whatever the
// document's order.
std::map<std::string, std::string> ConfigFile::Labels() const {
  std::map<std::string, std::string> out;
  const OV* v = ContainerMember(doc_, "Labels");
  if (v == nullptr || !v->is_object()) return out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

// Replaces the whole Labels object; keys missing from the argument are removed.
void ConfigFile::SetLabels(const std::map<std::string, std::string>& labels) {
  OV o = OV::object();
  for (const auto& [k, v] : labels) o[k] = v;
  ContainerConfig()["Labels"] = std::move(o);
}

void ConfigFile::SetLabel(std::string_view key, std::string_view value) {
  auto labels = Labels();  // rebuilt so keys stay sorted, as a Go map writes them
  labels[std::string(key)] = std::string(value);
  SetLabels(labels);
}

// The ports are the keys of an object, returned in document order; their values are ignored.
std::vector<std::string> ConfigFile::ExposedPorts() const {
  std::vector<std::string> out;
  const OV* v = ContainerMember(doc_, "ExposedPorts");
  if (v == nullptr || !v->is_object()) return out;
  for (auto it = v->begin(); it != v->end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace qo::oci::v1
