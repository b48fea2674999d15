#include "testing/fakekube/fakekube.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "lib/json/base64.h"
#include "lib/yaml/reader.h"
#include "testing/fakekube/patch.h"
#include "testing/fakekube/protobuf.h"
#include "testing/fakekube/selector.h"
#include "testing/httptest/tls.h"

namespace qo::fakekube {
namespace {

constexpr size_t kMaxEvents = 10000;

std::string Dump(const json::Value& v) {
  auto text = json::Marshal(v);
  return text ? *text : std::string("{}");
}

std::string DumpOrdered(const json::OrderedValue& v) {
  auto text = json::Marshal(v);
  return text ? *text : std::string("{}");
}

std::string Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  return rng;
}

std::string NewUID() {
  std::uniform_int_distribution<int> d(0, 15);
  std::string s = "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx";
  for (char& c : s) {
    if (c == 'x') c = "0123456789abcdef"[d(Rng())];
    else if (c == 'y') c = "89ab"[d(Rng()) % 4];
  }
  return s;
}

std::string RandomSuffix() {
  static constexpr std::string_view kAlphabet = "bcdfghjklmnpqrstvwxz2456789";
  std::uniform_int_distribution<size_t> d(0, kAlphabet.size() - 1);
  std::string s;
  for (int i = 0; i < 5; ++i) s.push_back(kAlphabet[d(Rng())]);
  return s;
}

// "5s", "3m20s", "4h", "2d3h" as the server prints ages.
std::string HumanDuration(std::chrono::seconds d) {
  long long s = d.count();
  if (s < 0) return "0s";
  if (s < 120) return fmt::format("{}s", s);
  long long m = s / 60;
  if (m < 10) return s % 60 == 0 ? fmt::format("{}m", m) : fmt::format("{}m{}s", m, s % 60);
  if (m < 180) return fmt::format("{}m", m);
  long long h = s / 3600;
  if (h < 8) return m % 60 == 0 ? fmt::format("{}h", h) : fmt::format("{}h{}m", h, m % 60);
  if (h < 48) return fmt::format("{}h", h);
  if (h < 24 * 8) return h % 24 == 0 ? fmt::format("{}d", h / 24) : fmt::format("{}d{}h", h / 24, h % 24);
  if (h < 24 * 365 * 2) return fmt::format("{}d", h / 24);
  long long y = h / 24 / 365, dd = (h / 24) % 365;
  if (h < 24 * 365 * 8) return dd == 0 ? fmt::format("{}y", y) : fmt::format("{}y{}d", y, dd);
  return fmt::format("{}y", y);
}

std::optional<std::time_t> ParseTime(const std::string& s) {
  std::tm tm{};
  if (!strptime(s.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) return std::nullopt;
  return timegm(&tm);
}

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

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "configmaps" or "deployments.apps", as error messages name a resource.
std::string Qualified(const GVR& gvr) {
  return gvr.group.empty() ? gvr.resource : gvr.resource + "." + gvr.group;
}

std::string QualifiedKind(const ResourceType& t) {
  return t.gvr.group.empty() ? t.kind : t.kind + "." + t.gvr.group;
}

json::Value Details(const ResourceType& t, const std::string& name) {
  json::Value d = json::Value::object();
  if (!name.empty()) d["name"] = name;
  if (!t.gvr.group.empty()) d["group"] = t.gvr.group;
  d["kind"] = t.gvr.resource;
  return d;
}

Error StatusError(int code, std::string_view reason, std::string_view message, json::Value details = {});

// A failure carrying the reply it should become.
struct StatusPayload : ErrorPayload {
  explicit StatusPayload(Reply r) : reply(std::move(r)) {}
  Reply reply;
};

Error StatusError(int code, std::string_view reason, std::string_view message, json::Value details) {
  return qo::New(std::string(message))
      .WithPayload(std::make_shared<StatusPayload>(Reply::Status(code, reason, message, std::move(details))));
}

Error NotFound(const ResourceType& t, const std::string& name) {
  return StatusError(404, "NotFound", fmt::format("{} \"{}\" not found", Qualified(t.gvr), name), Details(t, name));
}

Error AlreadyExists(const ResourceType& t, const std::string& name) {
  return StatusError(409, "AlreadyExists", fmt::format("{} \"{}\" already exists", Qualified(t.gvr), name),
                     Details(t, name));
}

Error Conflict(const ResourceType& t, const std::string& name, std::string_view why) {
  return StatusError(409, "Conflict",
                     fmt::format("Operation cannot be fulfilled on {} \"{}\": {}", Qualified(t.gvr), name, why),
                     Details(t, name));
}

Error BadRequest(std::string_view message) { return StatusError(400, "BadRequest", message); }

Error Invalid(const ResourceType& t, const std::string& name, const std::string& field, const std::string& cause_reason,
              const std::string& cause_message) {
  json::Value details = json::Value::object();
  details["name"] = name;
  if (!t.gvr.group.empty()) details["group"] = t.gvr.group;
  details["kind"] = t.kind;
  details["causes"] = json::Value::array(
      {json::Value{{"reason", cause_reason}, {"message", cause_message}, {"field", field}}});
  return StatusError(422, "Invalid",
                     fmt::format("{} \"{}\" is invalid: {}: {}", QualifiedKind(t), name, field, cause_message),
                     std::move(details));
}

Reply ReplyOf(const Error& err) {
  if (auto* p = qo::As<StatusPayload>(err)) return p->reply;
  return Reply::Status(500, "InternalError", fmt::format("Internal error occurred: {}", err.Message()),
                       json::Value{{"causes", json::Value::array({json::Value{{"message", err.Message()}}})}});
}

bool IsDNSLabel(const std::string& s) {
  if (s.empty() || s.size() > 63) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && !(c == '-' && i > 0 && i + 1 < s.size())) return false;
  }
  return true;
}

bool IsDNSSubdomain(const std::string& s) {
  if (s.empty() || s.size() > 253) return false;
  size_t pos = 0;
  for (;;) {
    size_t dot = s.find('.', pos);
    std::string part = s.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    if (!IsDNSLabel(part)) return false;
    if (dot == std::string::npos) return true;
    pos = dot + 1;
  }
}

constexpr std::string_view kSubdomainRule =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must start "
    "and end with an alphanumeric character (e.g. 'example.com', regex used for validation is "
    "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";
constexpr std::string_view kLabelRule =
    "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and must start and end "
    "with an alphanumeric character (e.g. 'my-name',  or '123-abc', regex used for validation is "
    "'[a-z0-9]([-a-z0-9]*[a-z0-9])?')";

std::string Str(const json::Value& obj, std::initializer_list<const char*> path) {
  const json::Value* cur = &obj;
  for (const char* k : path) {
    if (!cur->is_object()) return "";
    auto it = cur->find(k);
    if (it == cur->end()) return "";
    cur = &*it;
  }
  return cur->is_string() ? cur->get<std::string>() : "";
}

std::map<std::string, std::string> Labels(const json::Value& obj) {
  std::map<std::string, std::string> out;
  auto m = obj.find("metadata");
  if (m == obj.end() || !m->is_object()) return out;
  auto l = m->find("labels");
  if (l == m->end() || !l->is_object()) return out;
  for (const auto& [k, v] : l->items())
    if (v.is_string()) out[k] = v.get<std::string>();
  return out;
}

// The object without what the server maintains, to tell real changes.
json::Value Comparable(json::Value obj) {
  if (obj.is_object() && obj.contains("metadata") && obj["metadata"].is_object()) {
    obj["metadata"].erase("resourceVersion");
    obj["metadata"].erase("managedFields");
  }
  return obj;
}

// What generation tracks: everything outside metadata, and outside status
// when status has its own endpoint.
json::Value SpecPart(json::Value obj, bool status_subresource) {
  if (!obj.is_object()) return obj;
  obj.erase("metadata");
  if (status_subresource) obj.erase("status");
  obj.erase("apiVersion");
  obj.erase("kind");
  return obj;
}

std::string QueryValue(const std::multimap<std::string, std::string>& q, const std::string& key) {
  auto it = q.find(key);
  return it == q.end() ? "" : it->second;
}

bool QueryTrue(const std::multimap<std::string, std::string>& q, const std::string& key) {
  std::string v = QueryValue(q, key);
  return v == "true" || v == "1";
}

json::Value ResourceEntry(const ResourceType& t, const std::string& name, std::vector<std::string> verbs,
                          bool full) {
  json::OrderedValue e;
  json::Value v;
  v["name"] = name;
  v["singularName"] = full ? t.singular : "";
  v["namespaced"] = t.namespaced;
  v["kind"] = t.kind;
  v["verbs"] = verbs;
  if (full && !t.short_names.empty()) v["shortNames"] = t.short_names;
  if (full && !t.categories.empty()) v["categories"] = t.categories;
  return v;
}

// Sets apiVersion to the version asked for.
json::Value AtVersion(json::Value obj, const ResourceType& t) {
  if (obj.is_object()) obj["apiVersion"] = t.gvr.GroupVersion();
  return obj;
}

std::vector<ResourceType> Builtins() {
  auto core = [](std::string resource, std::string kind, bool namespaced, std::vector<std::string> shorts,
                 std::vector<std::string> cats, bool status) {
    ResourceType t;
    t.gvr = {"", "v1", std::move(resource)};
    t.kind = std::move(kind);
    t.namespaced = namespaced;
    t.short_names = std::move(shorts);
    t.categories = std::move(cats);
    t.status_subresource = status;
    return t;
  };
  std::vector<ResourceType> out = {
      core("namespaces", "Namespace", false, {"ns"}, {}, true),
      core("configmaps", "ConfigMap", true, {"cm"}, {}, false),
      core("secrets", "Secret", true, {}, {}, false),
      core("serviceaccounts", "ServiceAccount", true, {"sa"}, {}, false),
      core("pods", "Pod", true, {"po"}, {"all"}, true),
      core("services", "Service", true, {"svc"}, {"all"}, true),
      core("events", "Event", true, {"ev"}, {}, false),
      core("endpoints", "Endpoints", true, {"ep"}, {}, false),
      core("nodes", "Node", false, {"no"}, {}, true),
  };
  ResourceType deploy;
  deploy.gvr = {"apps", "v1", "deployments"};
  deploy.kind = "Deployment";
  deploy.short_names = {"deploy"};
  deploy.categories = {"all"};
  deploy.status_subresource = true;
  deploy.generation = true;
  out.push_back(deploy);
  ResourceType crd;
  crd.gvr = {"apiextensions.k8s.io", "v1", "customresourcedefinitions"};
  crd.kind = "CustomResourceDefinition";
  crd.namespaced = false;
  crd.short_names = {"crd", "crds"};
  crd.categories = {"api-extensions"};
  crd.status_subresource = true;
  crd.generation = true;
  out.push_back(crd);
  for (auto& t : out) t.singular = Lower(t.kind);
  return out;
}

// The accepted media type asks for a meta.k8s.io form ("Table",
// "PartialObjectMetadata", "PartialObjectMetadataList"), or "" for plain.
std::string AskedAs(const std::string& accept) {
  size_t pos = 0;
  while (pos < accept.size()) {
    size_t comma = accept.find(',', pos);
    std::string part = accept.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? accept.size() : comma + 1;
    if (part.find("as=Table") != std::string::npos) return "Table";
    if (part.find("as=PartialObjectMetadataList") != std::string::npos) return "PartialObjectMetadataList";
    if (part.find("as=PartialObjectMetadata") != std::string::npos) return "PartialObjectMetadata";
    if (part.find("application/json") != std::string::npos || part.find("*/*") != std::string::npos) return "";
  }
  return "";
}

json::Value PartialMetadata(const json::Value& obj) {
  return json::Value{{"kind", "PartialObjectMetadata"},
                     {"apiVersion", "meta.k8s.io/v1"},
                     {"metadata", obj.value("metadata", json::Value::object())}};
}

// A Table of `items`; `meta` is the list's metadata (resourceVersion, and the
// continue token and remaining count of a page), kept as a list answer has it.
json::Value TableOf(std::vector<json::Value>&& items, json::Value meta, const std::string& include) {
  json::Value table;
  table["kind"] = "Table";
  table["apiVersion"] = "meta.k8s.io/v1";
  table["metadata"] = std::move(meta);
  table["columnDefinitions"] = json::Value::array(
      {json::Value{{"name", "Name"},
                   {"type", "string"},
                   {"format", "name"},
                   {"description", "Name must be unique within a namespace."},
                   {"priority", 0}},
       json::Value{{"name", "Age"},
                   {"type", "string"},
                   {"format", ""},
                   {"description", "CreationTimestamp is a timestamp representing the server time when this object "
                                   "was created."},
                   {"priority", 0}}});
  json::Value rows = json::Value::array();
  std::time_t now = std::time(nullptr);
  for (auto& obj : items) {
    std::string age = "<unknown>";
    if (auto t = ParseTime(Str(obj, {"metadata", "creationTimestamp"})))
      age = HumanDuration(std::chrono::seconds(now - *t));
    json::Value row;
    row["cells"] = json::Value::array({Str(obj, {"metadata", "name"}), age});
    if (include == "Object") row["object"] = std::move(obj);
    else if (include != "None") row["object"] = PartialMetadata(obj);
    rows.push_back(std::move(row));
  }
  table["rows"] = std::move(rows);
  return table;
}

// The socket of the connection a request came on (to notice a client that
// went away), or -1.
int FindConnection(int local_port, int remote_port) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* e = readdir(dir)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (local.ss_family != AF_INET || peer.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) == local_port &&
        ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port) == remote_port) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  return found;
}

bool PeerGone(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool LoadPem(SSL_CTX& ctx, const std::string& cert_pem, const std::string& key_pem) {
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  bool ok = cert && key && SSL_CTX_use_certificate(&ctx, cert) == 1 && SSL_CTX_use_PrivateKey(&ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
  return ok;
}

}  // namespace

json::Value TableFor(std::vector<json::Value> items, const std::string& include) {
  return TableOf(std::move(items), json::Value{{"resourceVersion", ""}}, include);
}

Reply Reply::Status(int code, std::string_view reason, std::string_view message, json::Value details) {
  json::OrderedValue s;
  s["kind"] = "Status";
  s["apiVersion"] = "v1";
  s["metadata"] = json::OrderedValue::object();
  s["status"] = "Failure";
  s["message"] = message;
  s["reason"] = reason;
  if (details.is_object()) {
    json::OrderedValue d = json::OrderedValue::object();
    for (const char* k : {"name", "group", "kind", "uid", "causes", "retryAfterSeconds"})
      if (details.contains(k)) d[k] = json::OrderedValue::parse(details[k].dump());
    s["details"] = std::move(d);
  }
  s["code"] = code;
  Reply r;
  r.code = code;
  r.body = DumpOrdered(s);
  return r;
}

Reply Reply::JSON(int code, const json::Value& body) {
  Reply r;
  r.code = code;
  r.body = Dump(body);
  return r;
}

FakeKube::FakeKube() : FakeKube(Options{}) {}

FakeKube::FakeKube(Options options) : options_(std::move(options)) {
  token_ = options_.token;
  types_ = Builtins();
  for (const char* ns : {"default", "kube-system", "kube-public", "kube-node-lease"}) {
    auto r = PutLocked(json::Value{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
    (void)r;
  }
}

FakeKube::~FakeKube() { Stop(); }

Status FakeKube::Start() {
  if (options_.tls) {
    auto ca = httptest::TestCA::Make("fakekube CA");
    auto leaf = ca.IssueServer({"localhost"}, {"127.0.0.1", "::1"});
    ca_pem_ = ca.cert_pem();
    cert_pem_ = leaf.cert_pem;
    key_pem_ = leaf.key_pem;
    std::string cert = cert_pem_, key = key_pem_;
    server_ = std::make_unique<httplib::SSLServer>(
        [cert, key](SSL_CTX& ctx) { return LoadPem(ctx, cert, key); });
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) return Fail("fakekube: invalid TLS material");
  server_->set_keep_alive_timeout(1);
  server_->set_tcp_nodelay(true);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->Options(".*", handler);
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.host);
    if (port_ <= 0) return Fail(fmt::format("fakekube: cannot bind {}", options_.host));
  } else {
    if (!server_->bind_to_port(options_.host, options_.port))
      return Fail(fmt::format("fakekube: cannot bind {}:{}", options_.host, options_.port));
    port_ = options_.port;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  for (int i = 0; i < 1000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (!server_->is_running()) return Fail("fakekube: did not start");
  return Ok();
}

void FakeKube::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeKube::URL() const {
  std::string host = options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
  return fmt::format("{}://{}:{}", options_.tls ? "https" : "http", host, port_);
}

std::string FakeKube::Kubeconfig() const {
  std::string cluster = fmt::format("    server: {}\n", URL());
  if (!ca_pem_.empty()) {
    std::string b64;
    json::AppendBase64(b64, reinterpret_cast<const uint8_t*>(ca_pem_.data()), ca_pem_.size());
    cluster += fmt::format("    certificate-authority-data: {}\n", b64);
  }
  std::string user = options_.token.empty() ? "  user: {}\n" : fmt::format("  user:\n    token: {}\n", options_.token);
  return fmt::format(
      "apiVersion: v1\nkind: Config\nclusters:\n- cluster:\n{}  name: fakekube\ncontexts:\n- context:\n    cluster: "
      "fakekube\n    namespace: default\n    user: fakekube\n  name: fakekube\ncurrent-context: fakekube\nusers:\n- "
      "name: fakekube\n{}preferences: {{}}\n",
      cluster, user);
}

Status FakeKube::WriteKubeconfig(const std::filesystem::path& path) const {
  std::filesystem::path tmp = path;
  tmp += fmt::format(".tmp{}", getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return Fail(fmt::format("open {}: cannot create", tmp.string()));
    out << Kubeconfig();
    out.close();
    if (!out) return Fail(fmt::format("write {}: failed", tmp.string()));
  }
  ::chmod(tmp.c_str(), 0600);
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return Fail(fmt::format("rename {}: {}", path.string(), ec.message()));
  }
  return Ok();
}

void FakeKube::Register(ResourceType type) {
  std::lock_guard lock(mu_);
  if (type.singular.empty()) type.singular = Lower(type.kind);
  for (auto& t : types_) {
    if (t.gvr == type.gvr) {
      t = std::move(type);
      return;
    }
  }
  types_.push_back(std::move(type));
}

std::optional<ResourceType> FakeKube::FindLocked(const GVR& gvr) const {
  for (const auto& t : types_)
    if (t.gvr == gvr) return t;
  return std::nullopt;
}

std::optional<ResourceType> FakeKube::LookupLocked(const std::string& api_version, const std::string& kind) const {
  for (const auto& t : types_)
    if (t.gvr.GroupVersion() == api_version && t.kind == kind) return t;
  return std::nullopt;
}

std::vector<ResourceType> FakeKube::Types() const {
  std::lock_guard<std::mutex> lock(mu_);
  return types_;
}

std::optional<ResourceType> FakeKube::Lookup(const std::string& api_version, const std::string& kind) const {
  std::lock_guard lock(mu_);
  return LookupLocked(api_version, kind);
}

std::string FakeKube::Key(const ResourceType& type, const std::string& ns, const std::string& name) const {
  return (type.namespaced ? ns : "") + "/" + name;
}

void FakeKube::EmitLocked(const ResourceType& type, std::string event_type, const json::Value& obj) {
  uint64_t rv = std::stoull(Str(obj, {"metadata", "resourceVersion"}));
  events_.push_back(Event{rv, std::move(event_type), type.gvr.group + "/" + type.gvr.resource, obj});
  while (events_.size() > kMaxEvents) {
    events_.pop_front();
    oldest_rv_ = events_.front().rv;
  }
  changed_.notify_all();
}

Result<json::Value> FakeKube::CreateLocked(const ResourceType& type, const std::string& ns, json::Value obj,
                                           bool dry_run) {
  if (!obj.is_object()) return std::unexpected(BadRequest("the body of the request is not a JSON object"));
  if (!obj.contains("kind") || !obj["kind"].is_string() || obj["kind"].get<std::string>().empty())
    return std::unexpected(BadRequest(fmt::format("Object 'Kind' is missing in '{}'", Dump(obj))));
  if (!obj.contains("apiVersion") || !obj["apiVersion"].is_string())
    return std::unexpected(BadRequest(fmt::format("Object 'apiVersion' is missing in '{}'", Dump(obj))));
  if (obj["apiVersion"] != type.gvr.GroupVersion())
    return std::unexpected(BadRequest(fmt::format(
        "the API version in the data ({}) does not match the expected API version ({})",
        obj["apiVersion"].get<std::string>(), type.gvr.GroupVersion())));
  if (obj["kind"] != type.kind)
    return std::unexpected(BadRequest(fmt::format("the kind in the data ({}) does not match the expected kind ({})",
                                                  obj["kind"].get<std::string>(), type.kind)));
  json::Value& meta = obj["metadata"];
  if (!meta.is_object()) meta = json::Value::object();
  std::string obj_ns = Str(obj, {"metadata", "namespace"});
  if (type.namespaced) {
    if (!obj_ns.empty() && obj_ns != ns)
      return std::unexpected(
          BadRequest("the namespace of the provided object does not match the namespace sent on the request"));
    meta["namespace"] = ns;
  } else {
    meta.erase("namespace");
  }
  std::string name = Str(obj, {"metadata", "name"});
  std::string generate = Str(obj, {"metadata", "generateName"});
  if (name.empty() && generate.empty())
    return std::unexpected(Invalid(type, "", "metadata.name", "FieldValueRequired",
                                   "Required value: name or generateName is required"));
  if (!Str(obj, {"metadata", "resourceVersion"}).empty())
    return std::unexpected(StatusError(
        500, "InternalError", "Internal error occurred: resourceVersion should not be set on objects to be created",
        json::Value{{"causes", json::Value::array(
                                   {json::Value{{"message", "resourceVersion should not be set on objects to be "
                                                            "created"}}})}}));
  if (name.empty()) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      name = generate + RandomSuffix();
      if (!objects_[type.gvr.group + "/" + type.gvr.resource].contains(Key(type, ns, name))) break;
    }
    meta["name"] = name;
  }
  bool label_only = type.gvr.group.empty() && (type.gvr.resource == "namespaces" || type.gvr.resource == "services");
  if (label_only ? !IsDNSLabel(name) : !IsDNSSubdomain(name))
    return std::unexpected(Invalid(type, name, "metadata.name", "FieldValueInvalid",
                                   fmt::format("Invalid value: \"{}\": {}", name, label_only ? kLabelRule : kSubdomainRule)));
  if (type.namespaced && options_.check_namespaces) {
    const auto& nss = objects_["/namespaces"];
    if (!nss.contains("/" + ns)) {
      ResourceType ns_type = *FindLocked({"", "v1", "namespaces"});
      return std::unexpected(NotFound(ns_type, ns));
    }
  }
  if (type.gvr.group == "apiextensions.k8s.io" && type.gvr.resource == "customresourcedefinitions") {
    std::string want = Str(obj, {"spec", "names", "plural"}) + "." + Str(obj, {"spec", "group"});
    if (name != want)
      return std::unexpected(Invalid(type, name, "metadata.name", "FieldValueInvalid",
                                     fmt::format("Invalid value: \"{}\": must be spec.names.plural+\".\"+spec.group",
                                                 name)));
  }
  auto& store = objects_[type.gvr.group + "/" + type.gvr.resource];
  std::string key = Key(type, ns, name);
  if (store.contains(key)) return std::unexpected(AlreadyExists(type, name));

  meta.erase("deletionTimestamp");
  meta.erase("deletionGracePeriodSeconds");
  meta["uid"] = NewUID();
  meta["creationTimestamp"] = Now();
  if (type.generation) meta["generation"] = 1;
  else meta.erase("generation");
  if (type.gvr.group.empty() && type.gvr.resource == "namespaces") {
    obj["spec"] = json::Value{{"finalizers", json::Value::array({"kubernetes"})}};
    obj["status"] = json::Value{{"phase", "Active"}};
  }
  if (type.gvr.group == "apiextensions.k8s.io" && type.gvr.resource == "customresourcedefinitions") {
    json::Value status;
    status["acceptedNames"] = obj["spec"].value("names", json::Value::object());
    json::Value stored = json::Value::array();
    for (const auto& v : obj["spec"].value("versions", json::Value::array()))
      if (v.value("storage", false)) stored.push_back(v.value("name", ""));
    status["storedVersions"] = stored;
    std::string now = Now();
    status["conditions"] = json::Value::array(
        {json::Value{{"type", "NamesAccepted"},
                     {"status", "True"},
                     {"lastTransitionTime", now},
                     {"reason", "NoConflicts"},
                     {"message", "no conflicts found"}},
         json::Value{{"type", "Established"},
                     {"status", "True"},
                     {"lastTransitionTime", now},
                     {"reason", "InitialNamesAccepted"},
                     {"message", "the initial names have been accepted"}}});
    obj["status"] = std::move(status);
  }
  if (dry_run) {
    meta["resourceVersion"] = std::to_string(rv_);
    return obj;
  }
  meta["resourceVersion"] = std::to_string(++rv_);
  store[key] = obj;
  EmitLocked(type, "ADDED", obj);
  if (type.gvr.group == "apiextensions.k8s.io" && type.gvr.resource == "customresourcedefinitions")
    CRDChangedLocked(obj, false);
  return obj;
}

Result<json::Value> FakeKube::UpdateLocked(const ResourceType& type, const std::string& ns, const std::string& name,
                                           json::Value obj, const std::string& subresource, bool dry_run,
                                           bool create_missing) {
  if (!obj.is_object()) return std::unexpected(BadRequest("the body of the request is not a JSON object"));
  std::string body_name = Str(obj, {"metadata", "name"});
  if (body_name != name)
    return std::unexpected(BadRequest(
        fmt::format("the name of the object ({}) does not match the name on the URL ({})", body_name, name)));
  std::string obj_ns = Str(obj, {"metadata", "namespace"});
  if (type.namespaced && !obj_ns.empty() && obj_ns != ns)
    return std::unexpected(
        BadRequest("the namespace of the provided object does not match the namespace sent on the request"));
  if (obj.contains("apiVersion") && obj["apiVersion"] != type.gvr.GroupVersion())
    return std::unexpected(BadRequest(fmt::format(
        "the API version in the data ({}) does not match the expected API version ({})",
        obj["apiVersion"].is_string() ? obj["apiVersion"].get<std::string>() : Dump(obj["apiVersion"]),
        type.gvr.GroupVersion())));
  auto& store = objects_[type.gvr.group + "/" + type.gvr.resource];
  std::string key = Key(type, ns, name);
  auto it = store.find(key);
  if (it == store.end()) {
    if (create_missing && subresource.empty()) {
      obj["metadata"].erase("resourceVersion");
      return CreateLocked(type, ns, std::move(obj), dry_run);
    }
    return std::unexpected(NotFound(type, name));
  }
  const json::Value& old = it->second;
  std::string want_rv = Str(obj, {"metadata", "resourceVersion"});
  std::string have_rv = Str(old, {"metadata", "resourceVersion"});
  if (!want_rv.empty() && want_rv != have_rv)
    return std::unexpected(Conflict(
        type, name, "the object has been modified; please apply your changes to the latest version and try again"));
  json::Value next;
  if (subresource == "status") {
    next = old;
    if (obj.contains("status")) next["status"] = obj["status"];
    else next.erase("status");
  } else {
    next = std::move(obj);
    next["apiVersion"] = type.gvr.GroupVersion();
    next["kind"] = type.kind;
    if (type.status_subresource) {
      if (old.contains("status")) next["status"] = old["status"];
      else next.erase("status");
    }
    json::Value& meta = next["metadata"];
    for (const char* k : {"uid", "creationTimestamp", "deletionTimestamp", "deletionGracePeriodSeconds", "generation"}) {
      if (old["metadata"].contains(k)) meta[k] = old["metadata"][k];
      else meta.erase(k);
    }
    if (type.namespaced) meta["namespace"] = ns;
    else meta.erase("namespace");
    if (type.generation &&
        SpecPart(old, type.status_subresource) != SpecPart(next, type.status_subresource))
      meta["generation"] = old["metadata"].value("generation", 0) + 1;
  }
  next["metadata"]["resourceVersion"] = have_rv;
  if (Comparable(next) == Comparable(old)) return old;
  if (dry_run) return next;
  // An object being deleted goes once its last finalizer is removed.
  bool deleting = next["metadata"].contains("deletionTimestamp");
  auto fin = next["metadata"].find("finalizers");
  if (deleting && (fin == next["metadata"].end() || !fin->is_array() || fin->empty())) {
    next["metadata"]["resourceVersion"] = std::to_string(++rv_);
    store.erase(it);
    EmitLocked(type, "DELETED", next);
    if (type.gvr.group == "apiextensions.k8s.io" && type.gvr.resource == "customresourcedefinitions")
      CRDChangedLocked(next, true);
    return next;
  }
  next["metadata"]["resourceVersion"] = std::to_string(++rv_);
  it->second = next;
  EmitLocked(type, "MODIFIED", next);
  if (type.gvr.group == "apiextensions.k8s.io" && type.gvr.resource == "customresourcedefinitions")
    CRDChangedLocked(next, false);
  return next;
}

Result<json::Value> FakeKube::DeleteLocked(const ResourceType& type, const std::string& ns, const std::string& name,
                                           bool dry_run, bool* gone) {
  auto& store = objects_[type.gvr.group + "/" + type.gvr.resource];
  auto it = store.find(Key(type, ns, name));
  if (it == store.end()) return std::unexpected(NotFound(type, name));
  json::Value obj = it->second;
  auto fin = obj["metadata"].find("finalizers");
  if (fin != obj["metadata"].end() && fin->is_array() && !fin->empty()) {
    *gone = false;
    if (obj["metadata"].contains("deletionTimestamp") || dry_run) return obj;
    obj["metadata"]["deletionTimestamp"] = Now();
    obj["metadata"]["deletionGracePeriodSeconds"] = 0;
    obj["metadata"]["resourceVersion"] = std::to_string(++rv_);
    it->second = obj;
    EmitLocked(type, "MODIFIED", obj);
    return obj;
  }
  *gone = true;
  if (dry_run) return obj;
  store.erase(it);
  obj["metadata"]["resourceVersion"] = std::to_string(++rv_);
  EmitLocked(type, "DELETED", obj);
  if (type.gvr.group.empty() && type.gvr.resource == "namespaces") {
    // Everything in the namespace goes with it.
    for (const auto& t : types_) {
      if (!t.namespaced) continue;
      auto& objs = objects_[t.gvr.group + "/" + t.gvr.resource];
      for (auto o = objs.lower_bound(name + "/"); o != objs.end() && o->first.starts_with(name + "/");) {
        json::Value dead = o->second;
        o = objs.erase(o);
        dead["metadata"]["resourceVersion"] = std::to_string(++rv_);
        EmitLocked(t, "DELETED", dead);
      }
    }
  }
  if (type.gvr.group == "apiextensions.k8s.io" && type.gvr.resource == "customresourcedefinitions")
    CRDChangedLocked(obj, true);
  return obj;
}

void FakeKube::CRDChangedLocked(const json::Value& crd, bool deleted) {
  std::string group = Str(crd, {"spec", "group"});
  std::string plural = Str(crd, {"spec", "names", "plural"});
  std::string gr = group + "/" + plural;
  // Drop what the definition served before.
  std::erase_if(types_, [&](const ResourceType& t) { return t.gvr.group == group && t.gvr.resource == plural; });
  if (deleted) {
    auto& objs = objects_[gr];
    for (auto& [key, obj] : objs) {
      json::Value dead = obj;
      dead["metadata"]["resourceVersion"] = std::to_string(++rv_);
      ResourceType t;
      t.gvr = {group, "", plural};
      EmitLocked(t, "DELETED", dead);
    }
    objects_.erase(gr);
    return;
  }
  const json::Value& spec = crd["spec"];
  const json::Value names = spec.value("names", json::Value::object());
  for (const auto& v : spec.value("versions", json::Value::array())) {
    if (!v.value("served", false)) continue;
    ResourceType t;
    t.gvr = {group, v.value("name", ""), plural};
    t.kind = names.value("kind", "");
    t.singular = names.value("singular", Lower(t.kind));
    t.namespaced = spec.value("scope", "Namespaced") != "Cluster";
    t.short_names = names.value("shortNames", std::vector<std::string>{});
    t.categories = names.value("categories", std::vector<std::string>{});
    t.status_subresource = v.contains("subresources") && v["subresources"].is_object() &&
                           v["subresources"].contains("status");
    t.generation = true;
    t.builtin = false;
    types_.push_back(std::move(t));
  }
}

Result<json::Value> FakeKube::PutLocked(json::Value object) {
  if (!object.is_object()) return Fail("fakekube: an object must be a mapping");
  std::string api_version = Str(object, {"apiVersion"});
  std::string kind = Str(object, {"kind"});
  auto type = LookupLocked(api_version, kind);
  if (!type) return Fail(fmt::format("fakekube: no resource serves {} {}", api_version, kind));
  std::string ns = Str(object, {"metadata", "namespace"});
  if (type->namespaced && ns.empty()) ns = "default";
  std::string name = Str(object, {"metadata", "name"});
  json::Value status = object.value("status", json::Value());
  Result<json::Value> stored;
  if (!name.empty() && objects_[type->gvr.group + "/" + type->gvr.resource].contains(Key(*type, ns, name))) {
    object["metadata"].erase("resourceVersion");
    stored = UpdateLocked(*type, ns, name, object, "", false, false);
  } else {
    stored = CreateLocked(*type, ns, object, false);
  }
  if (!stored) return std::unexpected(stored.error());
  // Seeds keep the status they bring.
  if (type->status_subresource && !status.is_null() && stored->value("status", json::Value()) != status) {
    json::Value with_status = *stored;
    with_status["status"] = status;
    name = Str(*stored, {"metadata", "name"});
    return UpdateLocked(*type, ns, name, with_status, "status", false, false);
  }
  return stored;
}

Result<json::Value> FakeKube::Put(json::Value object) {
  std::lock_guard lock(mu_);
  return PutLocked(std::move(object));
}

Status FakeKube::Seed(std::string_view yaml) {
  auto docs = yaml::YAMLStreamToJSON(yaml);
  if (!docs) return std::unexpected(docs.error());
  std::lock_guard lock(mu_);
  for (auto& doc : *docs) {
    if (doc.is_null()) continue;
    std::vector<json::Value> objs;
    std::string kind = Str(doc, {"kind"});
    if (kind == "List" || (kind.ends_with("List") && doc.contains("items"))) {
      for (auto& item : doc["items"]) objs.push_back(item);
    } else {
      objs.push_back(std::move(doc));
    }
    for (auto& obj : objs) {
      auto r = PutLocked(std::move(obj));
      if (!r) return std::unexpected(r.error());
    }
  }
  return Ok();
}

std::optional<json::Value> FakeKube::Get(const GVR& gvr, const std::string& ns, const std::string& name) const {
  std::lock_guard lock(mu_);
  auto type = FindLocked(gvr);
  if (!type) return std::nullopt;
  auto store = objects_.find(gvr.group + "/" + gvr.resource);
  if (store == objects_.end()) return std::nullopt;
  auto it = store->second.find(Key(*type, ns, name));
  if (it == store->second.end()) return std::nullopt;
  return AtVersion(it->second, *type);
}

std::vector<json::Value> FakeKube::List(const GVR& gvr, const std::string& ns) const {
  std::lock_guard lock(mu_);
  std::vector<json::Value> out;
  auto type = FindLocked(gvr);
  auto store = objects_.find(gvr.group + "/" + gvr.resource);
  if (!type || store == objects_.end()) return out;
  for (const auto& [key, obj] : store->second)
    if (ns.empty() || !type->namespaced || key.starts_with(ns + "/")) out.push_back(AtVersion(obj, *type));
  return out;
}

void FakeKube::Scan(const GVR& gvr, const std::string& after,
                    const std::function<bool(const std::string& key, const json::Value&)>& fn) const {
  std::lock_guard lock(mu_);
  auto store = objects_.find(gvr.group + "/" + gvr.resource);
  if (!FindLocked(gvr) || store == objects_.end()) return;
  auto it = after.empty() ? store->second.begin() : store->second.upper_bound(after);
  for (; it != store->second.end(); ++it) {
    if (!fn(it->first, it->second)) return;
  }
}

Result<json::Value> FakeKube::Mutate(const GVR& gvr, const std::string& ns, const std::string& name,
                                     const std::function<void(json::Value&)>& fn) {
  std::lock_guard lock(mu_);
  auto type = FindLocked(gvr);
  if (!type) return Fail(fmt::format("fakekube: no resource {}", gvr.GroupVersion() + "/" + gvr.resource));
  auto& store = objects_[gvr.group + "/" + gvr.resource];
  auto it = store.find(Key(*type, ns, name));
  if (it == store.end()) return std::unexpected(NotFound(*type, name));
  json::Value obj = AtVersion(it->second, *type);
  json::Value status_before = obj.value("status", json::Value());
  fn(obj);
  json::Value status_after = obj.value("status", json::Value());
  obj["metadata"].erase("resourceVersion");
  json::Value result = QO_TRY(UpdateLocked(*type, ns, name, obj, "", false, false));
  if (type->status_subresource && status_after != status_before) {
    result["status"] = status_after;
    if (status_after.is_null()) result.erase("status");
    result = QO_TRY(UpdateLocked(*type, ns, name, result, "status", false, false));
  }
  return result;
}

Status FakeKube::Remove(const GVR& gvr, const std::string& ns, const std::string& name) {
  std::lock_guard lock(mu_);
  auto type = FindLocked(gvr);
  if (!type) return Fail(fmt::format("fakekube: no resource {}", gvr.GroupVersion() + "/" + gvr.resource));
  bool gone = false;
  auto r = DeleteLocked(*type, ns, name, false, &gone);
  if (!r) return std::unexpected(r.error());
  return Ok();
}

void FakeKube::OnRequest(BeforeHook before) {
  std::lock_guard lock(mu_);
  before_.push_back(std::move(before));
}

void FakeKube::AfterRequest(AfterHook after) {
  std::lock_guard lock(mu_);
  after_.push_back(std::move(after));
}

void FakeKube::FailNext(int code, std::string reason, std::string message, std::string verb) {
  std::lock_guard lock(mu_);
  failures_.push_back(Failure{std::move(verb), Reply::Status(code, reason, message)});
}

std::vector<RequestInfo> FakeKube::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeKube::SetToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

void FakeKube::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void FakeKube::Mount(std::string prefix, FakeKube* child) {
  std::lock_guard lock(mu_);
  mounts_[std::move(prefix)] = child;
}

void FakeKube::Serve(const httplib::Request& req, httplib::Response& res) {
  FakeKube* child = nullptr;
  std::string rest;
  {
    std::lock_guard lock(mu_);
    for (const auto& [prefix, kube] : mounts_) {
      if (req.path == prefix || (req.path.size() > prefix.size() && req.path.compare(0, prefix.size(), prefix) == 0 &&
                                 req.path[prefix.size()] == '/')) {
        child = kube;
        rest = req.path.substr(prefix.size());
        break;
      }
    }
  }
  if (child != nullptr) {
    httplib::Request inner = req;
    inner.path = rest.empty() ? "/" : rest;
    auto q = req.target.find('?');
    inner.target = inner.path + (q == std::string::npos ? "" : req.target.substr(q));
    child->Serve(inner, res);
    return;
  }
  RequestInfo info;
  info.method = req.method;
  info.path = req.path;
  info.target = req.target;
  for (const auto& [k, v] : req.params) info.query.emplace(k, v);
  info.content_type = req.get_header_value("Content-Type");
  info.body = req.body;
  std::vector<std::string> segs = Segments(req.path);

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
  if (base > 0 && segs.size() > base) {
    std::vector<std::string> rest(segs.begin() + static_cast<std::ptrdiff_t>(base), segs.end());
    std::lock_guard lock(mu_);
    auto namespaced_resource = [&](const std::string& r) {
      auto t = FindLocked({gv.group, gv.version, r});
      return t && t->namespaced;
    };
    if (rest.size() >= 3 && rest[0] == "namespaces" && namespaced_resource(rest[2])) {
      info.namespace_ = rest[1];
      rest.erase(rest.begin(), rest.begin() + 2);
    }
    info.gvr = {gv.group, gv.version, rest[0]};
    if (rest.size() >= 2) info.name = rest[1];
    if (rest.size() >= 3) info.subresource = rest[2];
    if (rest.size() > 3) info.gvr.resource.clear();  // nothing serves deeper paths
    bool has_name = !info.name.empty();
    if (req.method == "GET" || req.method == "HEAD")
      info.verb = has_name ? "get" : (QueryTrue(info.query, "watch") ? "watch" : "list");
    else if (req.method == "POST") info.verb = "create";
    else if (req.method == "PUT") info.verb = "update";
    else if (req.method == "PATCH") info.verb = "patch";
    else if (req.method == "DELETE") info.verb = has_name ? "delete" : "deletecollection";
  }

  std::vector<BeforeHook> before;
  std::optional<Reply> canned;
  std::string token;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(info);
    before = before_;
    token = token_;
  }

  auto send = [&](const Reply& r) {
    res.status = r.code;
    res.set_content(r.body, r.content_type);
  };

  // Authentication.
  if (!token.empty()) {
    std::string auth = req.get_header_value("Authorization");
    if (auth.empty()) {
      static const std::set<std::string> kPublic = {"/version", "/healthz", "/livez", "/readyz"};
      if (!kPublic.contains(req.path)) {
        std::string message;
        if (!info.verb.empty()) {
          message = fmt::format("{} is forbidden: User \"system:anonymous\" cannot {} resource \"{}\" in API group "
                                "\"{}\"{}",
                                info.gvr.resource + (info.name.empty() ? "" : " \"" + info.name + "\""), info.verb,
                                info.gvr.resource, info.gvr.group,
                                info.namespace_.empty() ? std::string(" at the cluster scope")
                                                        : fmt::format(" in the namespace \"{}\"", info.namespace_));
          json::Value d{{"kind", info.gvr.resource}};
          if (!info.name.empty()) d["name"] = info.name;
          if (!info.gvr.group.empty()) d["group"] = info.gvr.group;
          send(Reply::Status(403, "Forbidden", message, d));
        } else {
          message = fmt::format("forbidden: User \"system:anonymous\" cannot get path \"{}\"", req.path);
          send(Reply::Status(403, "Forbidden", message, json::Value::object()));
        }
        return;
      }
    } else if (auth != "Bearer " + token) {
      send(Reply::Status(401, "Unauthorized", "Unauthorized"));
      return;
    }
  }

  for (const auto& hook : before) {
    if (auto r = hook(info)) {
      canned = std::move(r);
      break;
    }
  }
  if (!canned) {
    std::lock_guard lock(mu_);
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
      if (it->verb.empty() || it->verb == info.verb) {
        canned = it->reply;
        failures_.erase(it);
        break;
      }
    }
  }
  int code;
  if (canned) {
    send(*canned);
    code = canned->code;
  } else {
    bool streaming = false;
    Outcome out = Handle(info, req, res, &streaming);
    code = out.code;
    if (!streaming) {
      res.status = out.code;
      if (!out.text.empty() || !out.body.is_null())
        res.set_content(out.text.empty() ? Dump(out.body) : out.text, out.content_type);
    }
  }
  std::vector<AfterHook> after;
  {
    std::lock_guard lock(mu_);
    after = after_;
  }
  for (const auto& hook : after) hook(info, code);
}

namespace {

// Kubernetes version order: GA before beta before alpha, higher numbers
// first, other names last in alphabetical order.
bool VersionBefore(const std::string& a, const std::string& b) {
  auto parse = [](const std::string& v) -> std::tuple<int, int, int, bool> {
    // (kind: 3 GA, 2 beta, 1 alpha, 0 other; major; minor)
    if (v.size() < 2 || v[0] != 'v' || !std::isdigit(static_cast<unsigned char>(v[1]))) return {0, 0, 0, false};
    size_t i = 1;
    int major = 0;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) major = major * 10 + (v[i++] - '0');
    if (i == v.size()) return {3, major, 0, true};
    int kind = 0;
    if (v.compare(i, 4, "beta") == 0) kind = 2, i += 4;
    else if (v.compare(i, 5, "alpha") == 0) kind = 1, i += 5;
    else return {0, 0, 0, false};
    if (i == v.size() || !std::isdigit(static_cast<unsigned char>(v[i]))) return {0, 0, 0, false};
    int minor = 0;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) minor = minor * 10 + (v[i++] - '0');
    if (i != v.size()) return {0, 0, 0, false};
    return {kind, major, minor, true};
  };
  auto [ka, ma, na, oka] = parse(a);
  auto [kb, mb, nb, okb] = parse(b);
  if (!oka || !okb) {
    if (oka != okb) return oka;
    return a < b;
  }
  if (ka != kb) return ka > kb;
  if (ma != mb) return ma > mb;
  return na > nb;
}

std::string MediaType(const std::string& content_type) {
  std::string t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

Result<json::Value> ParseBody(const std::string& content_type, const std::string& body) {
  std::string mt = MediaType(content_type);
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

Error NoResource() {
  return StatusError(404, "NotFound", "the server could not find the requested resource", json::Value::object());
}

Error NotAllowed() {
  return StatusError(405, "MethodNotAllowed", "the server does not allow this method on the requested resource",
                     json::Value::object());
}

// A continue token: where the next page starts.
std::string ContinueToken(uint64_t rv, const std::string& after_key) {
  json::Value t{{"v", "meta.k8s.io/v1"}, {"rv", rv}, {"start", after_key + std::string(1, '\0')}};
  std::string text = Dump(t), out;
  json::AppendBase64(out, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return out;
}

Result<std::string> ContinueStart(const std::string& token) {
  auto decoded = json::DecodeBase64(token);
  auto bad = [] { return BadRequest("continue key is not valid: incorrect encoded start resourceVersion (version meta.k8s.io/v1)"); };
  if (decoded.bad_at) return std::unexpected(bad());
  auto v = json::Parse(std::string_view(reinterpret_cast<const char*>(decoded.bytes.data()), decoded.bytes.size()));
  if (!v || !v->is_object() || !(*v)["start"].is_string()) return std::unexpected(bad());
  return (*v)["start"].get<std::string>();
}

}  // namespace

FakeKube::Outcome FakeKube::Handle(const RequestInfo& info, const httplib::Request& req, httplib::Response& res,
                                   bool* streaming) {
  std::vector<std::string> segs = Segments(req.path);
  if (req.path == "/version") {
    std::string v = options_.git_version;
    std::string minor = v.substr(v.find('.') + 1);
    minor = minor.substr(0, minor.find('.'));
    json::OrderedValue out;
    out["major"] = v.size() > 1 ? v.substr(1, v.find('.') - 1) : "1";
    out["minor"] = minor;
    out["gitVersion"] = v;
    out["gitCommit"] = "0000000000000000000000000000000000000000";
    out["gitTreeState"] = "clean";
    out["buildDate"] = "2026-01-01T00:00:00Z";
    out["goVersion"] = "go1.23.0";
    out["compiler"] = "gc";
    out["platform"] = "linux/amd64";
    return Outcome{200, {}, DumpOrdered(out)};
  }
  if (req.path == "/healthz" || req.path == "/livez" || req.path == "/readyz")
    return Outcome{200, {}, "ok", "text/plain; charset=utf-8"};
  if (segs.size() >= 2 && segs[0] == "openapi" && segs[1] == "v3") {
    if (req.method != "GET" && req.method != "HEAD") return Outcome{405, {}, ReplyOf(NotAllowed()).body};
    return OpenAPIV3(segs);
  }
  if (!segs.empty() && (segs[0] == "api" || segs[0] == "apis") && info.verb.empty()) {
    if (req.method != "GET" && req.method != "HEAD") return Outcome{405, {}, ReplyOf(NotAllowed()).body};
    return Discovery(segs);
  }
  if (info.verb.empty()) return Outcome{404, {}, "404 page not found\n", "text/plain; charset=utf-8"};
  std::optional<ResourceType> type;
  {
    std::lock_guard lock(mu_);
    if (!info.gvr.resource.empty()) type = FindLocked(info.gvr);
  }
  if (!type) return Outcome{404, {}, ReplyOf(NoResource()).body};
  return ResourceRequest(info, *type, req, res, streaming);
}

FakeKube::Outcome FakeKube::Discovery(const std::vector<std::string>& segs) const {
  std::lock_guard lock(mu_);
  // group -> versions, in order of priority
  std::vector<std::string> group_order;
  std::map<std::string, std::vector<std::string>> versions;
  for (const auto& t : types_) {
    auto& vs = versions[t.gvr.group];
    if (vs.empty() && t.gvr.group != "") group_order.push_back(t.gvr.group);
    if (std::find(vs.begin(), vs.end(), t.gvr.version) == vs.end()) vs.push_back(t.gvr.version);
  }
  for (auto& [g, vs] : versions) std::sort(vs.begin(), vs.end(), VersionBefore);
  auto group_json = [&](const std::string& g) {
    json::Value vs = json::Value::array();
    for (const auto& v : versions[g]) vs.push_back(json::Value{{"groupVersion", g + "/" + v}, {"version", v}});
    return json::Value{{"name", g},
                       {"versions", vs},
                       {"preferredVersion", vs.empty() ? json::Value::object() : vs[0]}};
  };
  auto resource_list = [&](const std::string& g, const std::string& v) -> Outcome {
    std::vector<const ResourceType*> ts;
    for (const auto& t : types_)
      if (t.gvr.group == g && t.gvr.version == v) ts.push_back(&t);
    if (ts.empty()) return Outcome{404, {}, ReplyOf(NoResource()).body};
    json::Value resources = json::Value::array();
    std::vector<std::pair<std::string, json::Value>> entries;
    for (const auto* t : ts) {
      std::vector<std::string> verbs = {"create", "delete", "deletecollection", "get", "list", "patch", "update",
                                        "watch"};
      if (options_.read_only) verbs = {"get", "list", "watch"};
      entries.emplace_back(t->gvr.resource, ResourceEntry(*t, t->gvr.resource, verbs, true));
      if (t->gvr == GVR{"", "v1", "pods"})
        entries.emplace_back("pods/log", ResourceEntry(*t, "pods/log", {"get"}, false));
      if (t->status_subresource && !options_.read_only)
        entries.emplace_back(t->gvr.resource + "/status",
                             ResourceEntry(*t, t->gvr.resource + "/status", {"get", "patch", "update"}, false));
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [n, e] : entries) resources.push_back(std::move(e));
    json::Value out{{"kind", "APIResourceList"},
                    {"apiVersion", "v1"},
                    {"groupVersion", g.empty() ? v : g + "/" + v},
                    {"resources", resources}};
    return Outcome{200, out};
  };
  if (segs[0] == "api") {
    if (segs.size() == 1)
      return Outcome{200, json::Value{{"kind", "APIVersions"},
                                      {"versions", versions[""]},
                                      {"serverAddressByClientCIDRs",
                                       json::Value::array({json::Value{{"clientCIDR", "0.0.0.0/0"},
                                                                       {"serverAddress",
                                                                        URL().substr(URL().find("//") + 2)}}})}}};
    if (segs.size() == 2) return resource_list("", segs[1]);
  } else {
    if (segs.size() == 1) {
      json::Value groups = json::Value::array();
      for (const auto& g : group_order) groups.push_back(group_json(g));
      return Outcome{200, json::Value{{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}}};
    }
    if (segs.size() == 2) {
      if (!versions.contains(segs[1]) || segs[1].empty()) return Outcome{404, {}, ReplyOf(NoResource()).body};
      json::Value g = group_json(segs[1]);
      g["kind"] = "APIGroup";
      g["apiVersion"] = "v1";
      return Outcome{200, g};
    }
    if (segs.size() == 3) return resource_list(segs[1], segs[2]);
  }
  return Outcome{404, {}, ReplyOf(NoResource()).body};
}

FakeKube::Outcome FakeKube::OpenAPIV3(const std::vector<std::string>& segs) const {
  std::lock_guard lock(mu_);
  // "api/v1" or "apis/group/version" -> types served there.
  std::map<std::string, std::vector<const ResourceType*>> by_gv;
  for (const auto& t : types_)
    by_gv[t.gvr.group.empty() ? "api/" + t.gvr.version : "apis/" + t.gvr.group + "/" + t.gvr.version].push_back(&t);
  auto document = [&](const std::vector<const ResourceType*>& ts) {
    json::Value paths = json::Value::object();
    json::Value schemas = json::Value::object();
    auto param = [](const char* name, const char* in) {
      return json::Value{{"name", name}, {"in", in}, {"schema", {{"type", "string"}, {"uniqueItems", true}}}};
    };
    for (const ResourceType* t : ts) {
      std::string base = t->gvr.group.empty() ? "/api/" + t->gvr.version : "/apis/" + t->gvr.group + "/" + t->gvr.version;
      std::string coll = base + (t->namespaced ? "/namespaces/{namespace}/" : "/") + t->gvr.resource;
      json::Value gvk{{"group", t->gvr.group}, {"version", t->gvr.version}, {"kind", t->kind}};
      std::string schema_name = fmt::format("{}.{}.{}", t->gvr.group.empty() ? "io.k8s.api.core" : t->gvr.group,
                                            t->gvr.version, t->kind);
      json::Value ref{{"$ref", "#/components/schemas/" + schema_name}};
      json::Value ok{{"200", {{"description", "OK"}, {"content", {{"application/json", {{"schema", ref}}}}}}}};
      auto op = [&](const std::string& action, std::vector<json::Value> params) {
        if (t->namespaced) params.insert(params.begin(), json::Value{{"name", "namespace"}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}});
        return json::Value{{"operationId", action + t->kind},
                           {"parameters", params},
                           {"responses", ok},
                           {"x-kubernetes-action", action},
                           {"x-kubernetes-group-version-kind", gvk}};
      };
      json::Value name_param{{"name", "name"}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}};
      paths[coll] = json::Value{
          {"get", op("list", {param("labelSelector", "query"), param("fieldSelector", "query"), param("limit", "query"),
                              param("continue", "query"), param("watch", "query")})},
          {"post", op("post", {param("dryRun", "query"), param("fieldManager", "query"), param("fieldValidation", "query")})}};
      paths[coll + "/{name}"] = json::Value{
          {"get", op("get", {name_param})},
          {"put", op("put", {name_param, param("dryRun", "query"), param("fieldManager", "query"),
                             param("fieldValidation", "query")})},
          {"patch", op("patch", {name_param, param("dryRun", "query"), param("fieldManager", "query"),
                                 param("fieldValidation", "query"), param("force", "query")})},
          {"delete", op("delete", {name_param, param("dryRun", "query")})}};
      schemas[schema_name] = json::Value{{"type", "object"},
                                         {"x-kubernetes-preserve-unknown-fields", true},
                                         {"x-kubernetes-group-version-kind", json::Value::array({gvk})}};
    }
    return json::Value{{"openapi", "3.0.0"},
                       {"info", {{"title", "Kubernetes"}, {"version", options_.git_version}}},
                       {"paths", paths},
                       {"components", {{"schemas", schemas}}}};
  };
  auto hash = [](const std::string& text) { return fmt::format("{:016X}", std::hash<std::string>{}(text)); };
  if (segs.size() == 2) {
    json::Value paths = json::Value::object();
    for (const auto& [gv, ts] : by_gv)
      paths[gv] = json::Value{{"serverRelativeURL", "/openapi/v3/" + gv + "?hash=" + hash(Dump(document(ts)))}};
    return Outcome{200, json::Value{{"paths", paths}}};
  }
  std::string gv;
  for (size_t i = 2; i < segs.size(); ++i) gv += (gv.empty() ? "" : "/") + segs[i];
  auto it = by_gv.find(gv);
  if (it == by_gv.end()) return Outcome{404, {}, "404 page not found\n", "text/plain; charset=utf-8"};
  return Outcome{200, document(it->second)};
}

FakeKube::Outcome FakeKube::ResourceRequest(const RequestInfo& info, const ResourceType& type,
                                            const httplib::Request& req, httplib::Response& res, bool* streaming) {
  auto fail = [](const Error& e) {
    Reply r = ReplyOf(e);
    return Outcome{r.code, {}, r.body};
  };
  const std::string& verb = info.verb;
  const std::string& ns = info.namespace_;
  bool dry_run = QueryValue(info.query, "dryRun") == "All";
  if (options_.read_only && verb != "get" && verb != "list" && verb != "watch") return fail(NotAllowed());
  if (info.subresource == "log" && type.gvr == GVR{"", "v1", "pods"} && verb == "get") return PodLog(info);
  if (!info.subresource.empty() && !(info.subresource == "status" && type.status_subresource))
    return fail(NoResource());
  bool collection = verb == "list" || verb == "watch" || verb == "create" || verb == "deletecollection";
  if (!info.subresource.empty() && collection) return fail(NotAllowed());
  if (type.namespaced && ns.empty()) {
    if (verb == "create" || verb == "deletecollection") return fail(NotAllowed());
    if (!collection) return fail(NoResource());
  }
  std::string as = AskedAs(req.get_header_value("Accept"));
  std::string include = QueryValue(info.query, "includeObject");
  const std::string gr = type.gvr.group + "/" + type.gvr.resource;

  auto shape_one = [&](const json::Value& obj) -> json::Value {
    if (as == "Table")
      return TableOf({obj}, json::Value{{"resourceVersion", Str(obj, {"metadata", "resourceVersion"})}}, include);
    if (as == "PartialObjectMetadata" || as == "PartialObjectMetadataList") return PartialMetadata(obj);
    return obj;
  };

  if (verb == "get") {
    std::lock_guard lock(mu_);
    auto store = objects_.find(gr);
    if (store == objects_.end() || !store->second.contains(Key(type, ns, info.name)))
      return fail(NotFound(type, info.name));
    return Outcome{200, shape_one(AtVersion(store->second.at(Key(type, ns, info.name)), type))};
  }

  auto label_sel = LabelSelector::Parse(QueryValue(info.query, "labelSelector"));
  if (!label_sel) return fail(BadRequest(label_sel.error().Message()));
  auto field_sel = FieldSelector::Parse(QueryValue(info.query, "fieldSelector"));
  if (!field_sel) return fail(BadRequest(field_sel.error().Message()));

  if (verb == "watch") {
    if (!QueryValue(info.query, "resourceVersion").empty()) {
      std::string rv = QueryValue(info.query, "resourceVersion");
      if (rv.find_first_not_of("0123456789") != std::string::npos)
        return fail(BadRequest(fmt::format("invalid resource version: strconv.ParseUint: parsing \"{}\": invalid syntax", rv)));
    }
    *streaming = true;
    // The server library would gzip a JSON stream for a client that accepts
    // it, holding events back in the compressor; the API server never
    // compresses watches. The request object is the server's own, not const.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    Watch(info, type, res, req.local_port, req.remote_port, as, include);
    return Outcome{200};
  }

  if (verb == "list" || verb == "deletecollection") {
    std::unique_lock lock(mu_);
    std::string start;
    if (std::string cont = QueryValue(info.query, "continue"); !cont.empty()) {
      auto s = ContinueStart(cont);
      if (!s) return fail(s.error());
      start = *s;
    }
    size_t limit = 0;
    if (std::string l = QueryValue(info.query, "limit"); !l.empty() && verb == "list") {
      limit = static_cast<size_t>(std::max(0LL, std::atoll(l.c_str())));
    }
    // The page's objects are copied once, into the answer; past the limit
    // the matches are only counted.
    std::vector<std::map<std::string, json::Value>::const_iterator> matched;
    size_t remaining = 0;
    auto& store = objects_[gr];
    const std::string prefix = ns.empty() ? "" : ns + "/";
    for (auto it = start.empty() ? store.begin() : store.lower_bound(start); it != store.end(); ++it) {
      const auto& [key, obj] = *it;
      if (!key.starts_with(prefix)) continue;
      std::string name = Str(obj, {"metadata", "name"}), obj_ns = Str(obj, {"metadata", "namespace"});
      if (!label_sel->Matches(Labels(obj)) || !field_sel->Matches(name, obj_ns)) continue;
      if (limit > 0 && matched.size() == limit) ++remaining;
      else matched.push_back(it);
    }
    json::Value meta{{"resourceVersion", std::to_string(rv_)}};
    if (remaining > 0) {
      meta["continue"] = ContinueToken(rv_, matched.back()->first);
      meta["remainingItemCount"] = remaining;
    }
    std::vector<json::Value> items;
    if (verb == "deletecollection") {
      std::vector<std::pair<std::string, std::string>> doomed;
      for (auto it : matched)
        doomed.emplace_back(Str(it->second, {"metadata", "namespace"}), Str(it->second, {"metadata", "name"}));
      for (const auto& [obj_ns, name] : doomed) {
        bool gone = false;
        auto r = DeleteLocked(type, obj_ns, name, dry_run, &gone);
        if (r) items.push_back(AtVersion(*r, type));
      }
      meta["resourceVersion"] = std::to_string(rv_);
    } else {
      items.reserve(matched.size());
      for (auto it : matched) items.push_back(AtVersion(it->second, type));
    }
    lock.unlock();
    if (as == "Table") return Outcome{200, TableOf(std::move(items), std::move(meta), include)};
    json::Value list;
    if (as == "PartialObjectMetadataList" || as == "PartialObjectMetadata") {
      list["kind"] = "PartialObjectMetadataList";
      list["apiVersion"] = "meta.k8s.io/v1";
      for (auto& i : items) i = PartialMetadata(i);
    } else {
      list["kind"] = type.kind + "List";
      list["apiVersion"] = type.gvr.GroupVersion();
      if (type.builtin)
        for (auto& i : items) {
          i.erase("apiVersion");
          i.erase("kind");
        }
    }
    list["metadata"] = meta;
    list["items"] = items.empty() ? json::Value::array() : json::Value(items);
    return Outcome{200, list};
  }

  if (verb == "create") {
    auto body = ParseBody(info.content_type, info.body);
    if (!body) return fail(body.error());
    // With a status subresource, a create ignores the status it is sent.
    if (type.status_subresource && body->is_object()) body->erase("status");
    std::lock_guard lock(mu_);
    auto r = CreateLocked(type, ns, std::move(*body), dry_run);
    if (!r) return fail(r.error());
    return Outcome{201, shape_one(*r)};
  }

  if (verb == "update") {
    auto body = ParseBody(info.content_type, info.body);
    if (!body) return fail(body.error());
    std::lock_guard lock(mu_);
    auto r = UpdateLocked(type, ns, info.name, std::move(*body), info.subresource, dry_run, false);
    if (!r) return fail(r.error());
    return Outcome{200, shape_one(*r)};
  }

  if (verb == "patch") {
    std::string mt = MediaType(info.content_type);
    bool apply = mt == "application/apply-patch+yaml";
    if (!apply && mt != "application/merge-patch+json" && mt != "application/strategic-merge-patch+json" &&
        mt != "application/json-patch+json")
      return fail(StatusError(415, "UnsupportedMediaType",
                              fmt::format("the body of the request was in an unknown format - accepted media types "
                                          "include: application/json-patch+json, application/merge-patch+json, "
                                          "application/apply-patch+yaml{}",
                                          type.builtin ? ", application/strategic-merge-patch+json" : ""),
                              json::Value::object()));
    if (mt == "application/strategic-merge-patch+json" && !type.builtin)
      return fail(StatusError(415, "UnsupportedMediaType",
                              "the body of the request was in an unknown format - accepted media types include: "
                              "application/json-patch+json, application/merge-patch+json, application/apply-patch+yaml",
                              json::Value::object()));
    if (apply && QueryValue(info.query, "fieldManager").empty())
      return fail(BadRequest("PATCH request for apply must have a fieldManager"));
    auto patch = ParseBody(info.content_type, info.body);
    if (!patch) return fail(patch.error());
    if (apply || mt != "application/json-patch+json") {
      if (!patch->is_object()) return fail(BadRequest("the patch is not a JSON object"));
    }
    std::lock_guard lock(mu_);
    auto& store = objects_[gr];
    auto it = store.find(Key(type, ns, info.name));
    if (apply) {
      if (Str(*patch, {"apiVersion"}).empty() || Str(*patch, {"kind"}).empty())
        return fail(BadRequest("apiVersion and kind must be set in an applied configuration"));
      if (Str(*patch, {"apiVersion"}) != type.gvr.GroupVersion() || Str(*patch, {"kind"}) != type.kind)
        return fail(BadRequest(fmt::format("the applied configuration is a {} {}, not a {} {}",
                                           Str(*patch, {"apiVersion"}), Str(*patch, {"kind"}),
                                           type.gvr.GroupVersion(), type.kind)));
      if (it == store.end()) {
        if (!info.subresource.empty()) return fail(NotFound(type, info.name));
        if (Str(*patch, {"metadata", "name"}) != info.name)
          return fail(BadRequest(fmt::format("the name of the object ({}) does not match the name on the URL ({})",
                                             Str(*patch, {"metadata", "name"}), info.name)));
        if (type.status_subresource) patch->erase("status");
        auto r = CreateLocked(type, ns, std::move(*patch), dry_run);
        if (!r) return fail(r.error());
        return Outcome{201, shape_one(*r)};
      }
    }
    if (it == store.end()) return fail(NotFound(type, info.name));
    json::Value current = AtVersion(it->second, type);
    json::Value next;
    if (mt == "application/json-patch+json") {
      auto r = JSONPatch(current, *patch);
      if (!r) return fail(StatusError(422, "Invalid", r.error().Message(), json::Value::object()));
      next = std::move(*r);
    } else {
      next = MergePatch(current, *patch);
    }
    auto r = UpdateLocked(type, ns, info.name, std::move(next), info.subresource, dry_run, false);
    if (!r) return fail(r.error());
    return Outcome{200, shape_one(*r)};
  }

  if (verb == "delete") {
    json::Value opts;
    if (!info.body.empty()) {
      auto b = ParseBody(info.content_type, info.body);
      if (!b) return fail(b.error());
      opts = std::move(*b);
    }
    std::lock_guard lock(mu_);
    auto& store = objects_[gr];
    auto it = store.find(Key(type, ns, info.name));
    if (it == store.end()) return fail(NotFound(type, info.name));
    if (opts.is_object() && opts.contains("preconditions") && opts["preconditions"].is_object()) {
      const json::Value& pre = opts["preconditions"];
      std::string uid = Str(it->second, {"metadata", "uid"}), rv = Str(it->second, {"metadata", "resourceVersion"});
      if (pre.contains("uid") && pre["uid"].is_string() && pre["uid"] != uid)
        return fail(Conflict(type, info.name,
                             fmt::format("Precondition failed: UID in precondition: {}, UID in object meta: {}",
                                         pre["uid"].get<std::string>(), uid)));
      if (pre.contains("resourceVersion") && pre["resourceVersion"].is_string() && pre["resourceVersion"] != rv)
        return fail(Conflict(
            type, info.name,
            fmt::format("Precondition failed: ResourceVersion in precondition: {}, ResourceVersion in object meta: {}",
                        pre["resourceVersion"].get<std::string>(), rv)));
    }
    bool gone = false;
    auto r = DeleteLocked(type, ns, info.name, dry_run, &gone);
    if (!r) return fail(r.error());
    if (!gone) return Outcome{200, AtVersion(*r, type)};
    json::OrderedValue s;
    s["kind"] = "Status";
    s["apiVersion"] = "v1";
    s["metadata"] = json::OrderedValue::object();
    s["status"] = "Success";
    json::OrderedValue d;
    d["name"] = info.name;
    if (!type.gvr.group.empty()) d["group"] = type.gvr.group;
    d["kind"] = type.gvr.resource;
    d["uid"] = Str(*r, {"metadata", "uid"});
    s["details"] = d;
    return Outcome{200, {}, DumpOrdered(s)};
  }
  return fail(NotAllowed());
}

void FakeKube::Watch(const RequestInfo& info, const ResourceType& type, httplib::Response& res, int local_port,
                     int remote_port, std::string as, std::string include) {
  res.status = 200;
  // Selectors were checked by the caller.
  LabelSelector labels = *LabelSelector::Parse(QueryValue(info.query, "labelSelector"));
  FieldSelector fields = *FieldSelector::Parse(QueryValue(info.query, "fieldSelector"));
  std::string rv_param = QueryValue(info.query, "resourceVersion");
  bool bookmarks = QueryTrue(info.query, "allowWatchBookmarks");
  long long timeout_s = std::atoll(QueryValue(info.query, "timeoutSeconds").c_str());
  std::string ns = info.namespace_;
  res.set_chunked_content_provider("application/json", [=, this](size_t, httplib::DataSink& sink) {
    ++open_watches_;
    int fd = FindConnection(local_port, remote_port);
    auto now = std::chrono::steady_clock::now();
    auto deadline = timeout_s > 0 ? now + std::chrono::seconds(timeout_s) : now + std::chrono::hours(24);
    auto next_bookmark = now + options_.bookmark_interval;
    const std::string gr = type.gvr.group + "/" + type.gvr.resource;
    std::set<std::string> known;
    auto matches = [&](const json::Value& obj) {
      std::string name = Str(obj, {"metadata", "name"}), obj_ns = Str(obj, {"metadata", "namespace"});
      if (!ns.empty() && obj_ns != ns) return false;
      return labels.Matches(Labels(obj)) && fields.Matches(name, obj_ns);
    };
    auto line = [&](const std::string& event_type, const json::Value& obj) {
      json::Value shaped = AtVersion(obj, type);
      if (as == "Table")
        shaped = TableOf({shaped}, json::Value{{"resourceVersion", Str(obj, {"metadata", "resourceVersion"})}},
                         include);
      else if (as.starts_with("PartialObjectMetadata")) shaped = PartialMetadata(shaped);
      json::OrderedValue ev;
      ev["type"] = event_type;
      ev["object"] = json::OrderedValue::parse(Dump(shaped));
      return DumpOrdered(ev) + "\n";
    };
    std::string out;
    uint64_t last = 0;
    bool end = false;
    {
      std::lock_guard lock(mu_);
      auto& store = objects_[gr];
      if (rv_param.empty() || rv_param == "0") {
        for (const auto& [key, obj] : store) {
          if (!matches(obj)) continue;
          known.insert(key);
          out += line("ADDED", obj);
        }
        last = rv_;
      } else {
        last = std::stoull(rv_param);
        // What the client knew at `last`: objects changed since then by
        // their first later event (one added later was unknown), others as
        // stored now.
        std::map<std::string, bool> known_then;
        for (const auto& e : events_) {
          if (e.rv <= last || e.gr != gr) continue;
          std::string key = (type.namespaced ? Str(e.object, {"metadata", "namespace"}) : "") + "/" +
                            Str(e.object, {"metadata", "name"});
          known_then.emplace(key, e.type != "ADDED" && matches(e.object));
        }
        for (const auto& [key, obj] : store)
          if (!known_then.contains(key) && matches(obj)) known.insert(key);
        for (const auto& [key, was] : known_then)
          if (was) known.insert(key);
        if (last + 1 < oldest_rv_) {
          Reply gone = Reply::Status(410, "Expired",
                                     fmt::format("too old resource version: {} ({})", last, oldest_rv_ - 1));
          out += "{\"type\":\"ERROR\",\"object\":" + gone.body + "}\n";
          end = true;
        }
      }
    }
    for (;;) {
      if (!out.empty()) {
        if (!sink.write(out.data(), out.size())) break;
        out.clear();
      }
      if (end) break;
      std::unique_lock lock(mu_);
      auto wake = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
      if (bookmarks) wake = std::min(wake, next_bookmark);
      changed_.wait_until(lock, wake, [&] { return stopping_ || (!events_.empty() && events_.back().rv > last); });
      if (stopping_) break;
      // Events after `last`.
      auto it = std::partition_point(events_.begin(), events_.end(), [&](const Event& e) { return e.rv <= last; });
      for (; it != events_.end(); ++it) {
        last = it->rv;
        if (it->gr != gr) continue;
        std::string key = (type.namespaced ? Str(it->object, {"metadata", "namespace"}) : "") + "/" +
                          Str(it->object, {"metadata", "name"});
        bool now_matches = matches(it->object);
        bool was = known.contains(key);
        if (it->type == "DELETED") {
          if (now_matches || was) out += line("DELETED", it->object);
          known.erase(key);
        } else if (now_matches) {
          out += line(was ? "MODIFIED" : "ADDED", it->object);
          known.insert(key);
        } else if (was) {
          out += line("DELETED", it->object);
          known.erase(key);
        }
      }
      auto t = std::chrono::steady_clock::now();
      if (bookmarks && t >= next_bookmark && out.empty()) {
        json::Value bm{{"kind", type.kind},
                       {"apiVersion", type.gvr.GroupVersion()},
                       {"metadata", {{"resourceVersion", std::to_string(std::max(last, rv_))}, {"creationTimestamp", nullptr}}}};
        json::OrderedValue ev;
        ev["type"] = "BOOKMARK";
        ev["object"] = json::OrderedValue::parse(Dump(bm));
        out += DumpOrdered(ev) + "\n";
        next_bookmark = t + options_.bookmark_interval;
      }
      lock.unlock();
      if (t >= deadline && out.empty()) break;
      if (PeerGone(fd)) break;
    }
    --open_watches_;
    sink.done();
    return true;
  });
}

}  // namespace qo::fakekube
