/*
 * Stores releases as Kubernetes Secrets, one for each version of a release, in the layout helm
 * uses. On writing, a Release becomes JSON, is gzipped and base64-encoded, and is encoded once
 * more as Secret data; FromSecret and DecodeRelease undo those steps in reverse. Labels let the
 * server pick out records by owner and release name, while the fields returned come from the
 * decoded record. Last and Deployed build on History and its ascending order of versions. Nothing
 * is cached, so each read asks the server.
 */
#include "lib/chart/release.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/json/base64.h"
#include "lib/json/write.h"
#include "lib/kube/errors.h"
#include "lib/tar/gzip.h"

namespace qo::chart {
namespace {

using Json = nlohmann::json;

const kube::GroupVersionResource kSecrets{"", "v1", "secrets"};

std::string B64(std::string_view s) {
  std::string out;
  json::AppendBase64(out, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  return out;
}

Result<std::string> UnB64(std::string_view s) {
  auto r = json::DecodeBase64(s);
  if (r.bad_at) return Fail(fmt::format("illegal base64 data at input byte {}", *r.bad_at));
  return std::string(r.bytes.begin(), r.bytes.end());
}

// A missing key and a value of another type both read as "", so a malformed text field does not
// fail a record; callers cannot tell it from an empty one.
std::string Str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

gofmt::Time TimeOf(const Json& j, const char* key) {
  auto s = Str(j, key);
  if (s.empty()) return gofmt::Time::Zero();
  return gofmt::ParseRFC3339Nano(s).value_or(gofmt::Time::Zero());
}

Json Files(const std::vector<File>& files) {
  Json a = Json::array();
  for (const auto& f : files) a.push_back({{"name", f.name}, {"data", B64(f.data)}});
  return a;
}

// A missing or mistyped list and entries that are not objects are passed over, but bad base64 in
// one file fails the whole chart, and with it the release.
Result<std::vector<File>> FilesOf(const Json& j, const char* key) {
  std::vector<File> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& f : *it) {
    if (!f.is_object()) continue;
    out.push_back({Str(f, "name"), QO_TRY(UnB64(Str(f, "data")))});
  }
  return out;
}

Json ChartJson(const Chart& c) {
  Json j = Json::object();
  j["metadata"] = c.metadata ? c.metadata->ToJson() : Json(nullptr);
  j["lock"] = c.lock;
  j["templates"] = Files(c.templates);
  j["values"] = c.values;
  j["schema"] = c.schema.empty() ? Json(nullptr) : Json(B64(c.schema));
  j["files"] = Files(c.files);
  return j;
}

// A null or otherwise non-object chart gives a null pointer, not an error; ToJson leaves such a
// chart out again. The nulls that ChartJson writes for absent metadata and an empty schema fail
// the type tests here, so those fields keep their defaults.
Result<std::shared_ptr<Chart>> ChartOf(const Json& j) {
  if (!j.is_object()) return std::shared_ptr<Chart>();
  auto c = std::make_shared<Chart>();
  if (auto m = j.find("metadata"); m != j.end() && m->is_object()) c->metadata = QO_TRY(Metadata::FromJson(*m));
  if (auto l = j.find("lock"); l != j.end()) c->lock = *l;
  c->templates = QO_TRY(FilesOf(j, "templates"));
  if (auto v = j.find("values"); v != j.end() && v->is_object()) c->values = *v;
  if (auto s = j.find("schema"); s != j.end() && s->is_string()) c->schema = QO_TRY(UnB64(s->get<std::string>()));
  c->files = QO_TRY(FilesOf(j, "files"));
  return c;
}

std::string T(const gofmt::Time& t) { return gofmt::FormatRFC3339Nano(t); }

}  // namespace

// Also true for the error of Deployed when the release has records but none of them is deployed.
bool IsReleaseNotFound(const Error& err) { return Is(err, kReleaseNotFound); }

Json Release::ToJson() const {
  Json j = Json::object();
  j["name"] = name;
  Json i = Json::object();
  i["first_deployed"] = T(info.first_deployed);
  i["last_deployed"] = T(info.last_deployed);
  i["deleted"] = T(info.deleted);
  if (!info.description.empty()) i["description"] = info.description;
  if (!info.status.empty()) i["status"] = info.status;
  if (!info.notes.empty()) i["notes"] = info.notes;
  j["info"] = i;
  if (chart) j["chart"] = ChartJson(*chart);
  if (!config.empty()) j["config"] = config;
  if (!manifest.empty()) j["manifest"] = manifest;
  if (!hooks.empty()) {
    Json hs = Json::array();
    for (const auto& rh : hooks) {
      const Hook& h = rh.hook;
      Json hj = Json::object();
      hj["name"] = h.name;
      hj["kind"] = h.kind;
      hj["path"] = h.path;
      hj["manifest"] = h.manifest;
      hj["events"] = h.events;
      Json lr = Json::object();
      lr["started_at"] = T(rh.last_run.started_at);
      lr["completed_at"] = T(rh.last_run.completed_at);
      lr["phase"] = rh.last_run.phase;
      hj["last_run"] = lr;
      hj["weight"] = h.weight;
      hj["delete_policies"] = h.delete_policies;
      hs.push_back(hj);
    }
    j["hooks"] = hs;
  }
  j["version"] = version;
  j["namespace"] = namespace_;
  return j;
}

// Reading is lenient: fields of the wrong type keep their defaults or read as empty, and hooks
// that are not objects are dropped. Only a record that is no object, or a chart that ChartOf
// refuses, is an error.
Result<Release> Release::FromJson(const Json& j) {
  if (!j.is_object()) return Fail("release record is not a JSON object");
  Release r;
  r.name = Str(j, "name");
  r.namespace_ = Str(j, "namespace");
  if (auto v = j.find("version"); v != j.end() && v->is_number_integer()) r.version = v->get<int>();
  if (auto i = j.find("info"); i != j.end() && i->is_object()) {
    r.info.first_deployed = TimeOf(*i, "first_deployed");
    r.info.last_deployed = TimeOf(*i, "last_deployed");
    r.info.deleted = TimeOf(*i, "deleted");
    r.info.description = Str(*i, "description");
    r.info.status = Str(*i, "status");
    r.info.notes = Str(*i, "notes");
  }
  if (auto c = j.find("chart"); c != j.end()) r.chart = QO_TRY(ChartOf(*c));
  if (auto c = j.find("config"); c != j.end() && c->is_object()) r.config = *c;
  r.manifest = Str(j, "manifest");
  if (auto hs = j.find("hooks"); hs != j.end() && hs->is_array()) {
    for (const auto& hj : *hs) {
      if (!hj.is_object()) continue;
      ReleaseHook rh;
      rh.hook.name = Str(hj, "name");
      rh.hook.kind = Str(hj, "kind");
      rh.hook.path = Str(hj, "path");
      rh.hook.manifest = Str(hj, "manifest");
      if (auto e = hj.find("events"); e != hj.end() && e->is_array()) {
        for (const auto& ev : *e) {
          if (ev.is_string()) rh.hook.events.push_back(ev.get<std::string>());
        }
      }
      if (auto w = hj.find("weight"); w != hj.end() && w->is_number_integer()) rh.hook.weight = w->get<int>();
      if (auto d = hj.find("delete_policies"); d != hj.end() && d->is_array()) {
        for (const auto& p : *d) {
          if (p.is_string()) rh.hook.delete_policies.push_back(p.get<std::string>());
        }
      }
      if (auto lr = hj.find("last_run"); lr != hj.end() && lr->is_object()) {
        rh.last_run.started_at = TimeOf(*lr, "started_at");
        rh.last_run.completed_at = TimeOf(*lr, "completed_at");
        rh.last_run.phase = Str(*lr, "phase");
      }
      r.hooks.push_back(std::move(rh));
    }
  }
  return r;
}

// This base64 layer belongs to helm's record format; Object() adds a second one for the Secret.
// Compression matters because Kubernetes limits a Secret to 1 MiB.
Result<std::string> EncodeRelease(const Release& r) {
  std::string text = QO_TRY(json::Marshal(r.ToJson()));
  return B64(QO_TRY(tar::Gzip(text, 9)));
}

Result<Release> DecodeRelease(std::string_view data) {
  std::string raw = QO_TRY(UnB64(data));
  // These are the first bytes of a gzip stream; a record without them is taken as plain JSON. The
  // size test comes first because short input has no raw[2], and the casts are needed where char
  // is signed: 0x8b would be negative there and never compare equal.
  if (raw.size() >= 3 && static_cast<unsigned char>(raw[0]) == 0x1f && static_cast<unsigned char>(raw[1]) == 0x8b &&
      static_cast<unsigned char>(raw[2]) == 0x08) {
    raw = QO_TRY(tar::Gunzip(raw));
  }
  auto j = Json::parse(raw, nullptr, false);
  if (j.is_discarded()) return Fail("release record is not valid JSON");
  return Release::FromJson(j);
}

SecretStorage::SecretStorage(kube::Client client, std::string ns, std::function<gofmt::Time()> now)
    : client_(std::move(client)), namespace_(std::move(ns)), now_(std::move(now)) {}

// Version 3 of web gives sh.helm.release.v1.web.v3. Name and version are the whole identity of a
// record within the namespace.
std::string SecretStorage::Key(std::string_view name, int version) {
  return fmt::format("sh.helm.release.v1.{}.v{}", name, version);
}

Result<kube::Object> SecretStorage::Object(const Release& r, bool create) const {
  std::string data = QO_TRY(EncodeRelease(r));
  // Label values must be strings, hence the version as text. History and List select on these
  // labels, so a record without them would not be found there.
  Json labels = {{"name", r.name}, {"owner", "helm"}, {"status", r.info.status}, {"version", std::to_string(r.version)}};
  labels[create ? "createdAt" : "modifiedAt"] = std::to_string(now_().unix_seconds);
  return kube::Object{{"apiVersion", "v1"},
                      {"kind", "Secret"},
                      {"metadata", {{"name", Key(r.name, r.version)}, {"namespace", namespace_}, {"labels", labels}}},
                      {"type", "helm.sh/release.v1"},
                      {"data", {{"release", B64(data)}}}};
}

// Kubernetes refuses to create a name that exists, so when two installers write the same version
// the second one fails instead of replacing the first one's record.
Status SecretStorage::Create(const ctx::Ctx& ctx, const Release& r) const {
  auto obj = QO_TRY(Object(r, true));
  auto created = client_.Create(ctx, kSecrets, namespace_, obj);
  if (!created) return Fail(Wrap(created.error(), "create: failed to create"));
  return Ok();
}

Status SecretStorage::Update(const ctx::Ctx& ctx, const Release& r) const {
  auto obj = QO_TRY(Object(r, false));
  // Keep the creation label of the record being replaced.
  if (auto live = client_.Get(ctx, kSecrets, namespace_, Key(r.name, r.version))) {
    // Object() stamps only modifiedAt on an update, and the update replaces the whole Secret, so
    // createdAt would be lost if not copied. If the read fails the update is still tried, without
    // the label.
    auto created = live->value(Json::json_pointer("/metadata/labels/createdAt"), std::string());
    if (!created.empty()) obj["metadata"]["labels"]["createdAt"] = created;
  }
  auto updated = client_.Update(ctx, kSecrets, namespace_, obj);
  if (!updated) return Fail(Wrap(updated.error(), "update: failed to update"));
  return Ok();
}

namespace {

Result<Release> FromSecret(const kube::Object& s) {
  const Json* data = nullptr;
  if (auto d = s.find("data"); d != s.end() && d->is_object()) {
    if (auto r = d->find("release"); r != d->end() && r->is_string()) data = &*r;
  }
  if (!data) return Fail("release record has no data");
  std::string inner = QO_TRY(UnB64(data->get<std::string>()));
  return DecodeRelease(inner);
}

Error NotFound() { return New("release: not found").WithKind(kReleaseNotFound); }

}  // namespace

Result<Release> SecretStorage::Get(const ctx::Ctx& ctx, std::string_view name, int version) const {
  auto s = client_.Get(ctx, kSecrets, namespace_, Key(name, version));
  if (!s) {
    // Only a missing Secret becomes the not-found kind. A record that is there but cannot be
    // decoded is an error here, whereas History skips it.
    if (kube::IsNotFound(s.error())) return Fail(NotFound());
    return Fail(Wrapf(s.error(), "get: failed to get \"{}\"", Key(name, version)));
  }
  return FromSecret(*s);
}

Result<std::vector<Release>> SecretStorage::History(const ctx::Ctx& ctx, std::string_view name) const {
  kube::ListOptions opts;
  opts.label_selector = fmt::format("owner=helm,name={}", name);
  auto list = client_.List(ctx, kSecrets, namespace_, opts);
  if (!list) return Fail(Wrap(list.error(), "query: failed to query with labels"));
  std::vector<Release> out;
  if (auto items = list->find("items"); items != list->end() && items->is_array()) {
    for (const auto& s : *items) {
      auto r = FromSecret(s);
      if (!r) continue;  // a record we cannot read is skipped, as helm does
      // The selector went by the label; this compares the name in the record itself, so one whose
      // label and content disagree stays out.
      if (r->name == name) out.push_back(std::move(*r));
    }
  }
  // Also reached when every record found was unreadable, not just when there is none.
  if (out.empty()) return Fail(NotFound());
  // Last and Deployed count on ascending versions. They are compared as integers, so 10 comes
  // after 2, which an order by Secret name would not give.
  std::sort(out.begin(), out.end(), [](const Release& a, const Release& b) { return a.version < b.version; });
  return out;
}

Result<Release> SecretStorage::Last(const ctx::Ctx& ctx, std::string_view name) const {
  auto h = QO_TRY(History(ctx, name));
  // History fails rather than return an empty list, so back() has an element.
  return h.back();
}

Result<Release> SecretStorage::Deployed(const ctx::Ctx& ctx, std::string_view name) const {
  auto h = QO_TRY(History(ctx, name));
  // Goes from the newest down: with 1 superseded, 2 deployed and 3 failed it returns 2.
  for (auto it = h.rbegin(); it != h.rend(); ++it) {
    if (it->info.status == kStatusDeployed) return *it;
  }
  return Fail(New("has no deployed releases").WithKind(kReleaseNotFound));
}

Status SecretStorage::Delete(const ctx::Ctx& ctx, std::string_view name, int version) const {
  auto st = client_.Delete(ctx, kSecrets, namespace_, Key(name, version));
  // A record already gone counts as deleted, so repeating a delete does not fail.
  if (!st && !kube::IsNotFound(st.error())) return Fail(Wrap(st.error(), "delete: failed to delete release"));
  return Ok();
}

// Returns one release for each name, its highest version, whatever its status. The map also puts
// them in order of name; no records gives an empty list, not an error.
Result<std::vector<Release>> SecretStorage::List(const ctx::Ctx& ctx) const {
  kube::ListOptions opts;
  opts.label_selector = "owner=helm";
  auto list = client_.List(ctx, kSecrets, namespace_, opts);
  if (!list) return Fail(Wrap(list.error(), "list: failed to list"));
  std::map<std::string, Release> latest;
  if (auto items = list->find("items"); items != list->end() && items->is_array()) {
    for (const auto& s : *items) {
      auto r = FromSecret(s);
      if (!r) continue;
      auto it = latest.find(r->name);
      if (it == latest.end() || it->second.version < r->version) latest[r->name] = std::move(*r);
    }
  }
  std::vector<Release> out;
  for (auto& [k, v] : latest) out.push_back(std::move(v));
  return out;
}

}  // namespace qo::chart
