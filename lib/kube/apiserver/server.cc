/*
 * Answers Kubernetes API requests over HTTP or HTTPS by mapping each to a handler on the store.
 * Catch-all routes lead to Serve, which passes requests below a mounted prefix to a child server,
 * or else fills a RequestInfo and consults the interceptor. Handle then picks version, health,
 * OpenAPI and discovery replies by path, and ResourceRequest checks the rest and dispatches them
 * by verb. Handlers return an Outcome that Serve copies into the response, except for a watch,
 * which is given the response itself. Start has to bind before its thread listens, and Stop closes
 * the store before joining that thread.
 */
#include "lib/kube/apiserver/server.h"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <fmt/format.h>

#include "lib/kube/apiserver/handlers.h"
#include "lib/kube/apiserver/object.h"
#include "lib/kube/apiserver/selector.h"

namespace qo::apiserver {
namespace {

// Reads the first certificate and the key from PEM text. SSL_CTX takes its own references, so both
// are freed here on success as on failure; the free functions accept null. Returning false leaves
// the SSLServer invalid, which Start reports.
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

Outcome Text(int code, std::string text) { return Outcome{code, {}, std::move(text), "text/plain; charset=utf-8"}; }

}  // namespace

Server::Server(Options options)
    : options_(std::move(options)), store_(Store::Options{.check_namespaces = options_.check_namespaces, .name = options_.error_prefix}) {}

Server::~Server() { Stop(); }

Status Server::Start() {
  if (!options_.cert_pem.empty()) {
    std::string cert = options_.cert_pem, key = options_.key_pem;
    server_ = std::make_unique<httplib::SSLServer>([cert, key](SSL_CTX& ctx) { return LoadPem(ctx, cert, key); });
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) return Fail("invalid TLS certificate or key");
  server_->set_keep_alive_timeout(1);
  // A connection serves any number of requests, as the real server's does
  // (the library's default closes it after five).
  server_->set_keep_alive_max_count(100000);
  server_->set_tcp_nodelay(true);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
  // httplib routes HEAD to the Get handlers, so HEAD needs no line of its own.
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->Options(".*", handler);
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.host);
    if (port_ <= 0) return Fail(fmt::format("cannot bind {}", options_.host));
  } else {
    if (!server_->bind_to_port(options_.host, options_.port))
      return Fail(fmt::format("cannot bind {}:{}", options_.host, options_.port));
    port_ = options_.port;
  }
  // Binding is done already, so address errors have come back from Start, and port_ is set before
  // the first request is served.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits up to about 2 seconds (1000 times 2 ms). httplib's stop has no effect on a server not
  // yet running, so returning earlier could leave Stop waiting in join.
  for (int i = 0; i < 1000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (!server_->is_running()) return Fail("the server did not start");
  return Ok();
}

void Server::Stop() {
  // Comes first because httplib's listening thread waits for requests in progress; a watch still
  // open would hold up the join.
  store_.Close();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string Server::URL() const {
  std::string host = options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
  return fmt::format("{}://{}:{}", options_.cert_pem.empty() ? "http" : "https", host, port_);
}

void Server::Mount(std::string prefix, Server* child) {
  std::lock_guard lock(mounts_mu_);
  mounts_[std::move(prefix)] = child;
}

void Server::Serve(const httplib::Request& req, httplib::Response& res) {
  Server* child = nullptr;
  std::string rest;
  {
    std::lock_guard lock(mounts_mu_);
    // A prefix matches only at a path boundary: "/a" takes "/a" and "/a/api" but not "/ab". The
    // map is sorted and the first match wins, so with "/a" and "/a/b" mounted, "/a/b/api" goes to
    // the child at "/a".
    for (const auto& [prefix, server] : mounts_) {
      if (req.path == prefix || (req.path.size() > prefix.size() && req.path.compare(0, prefix.size(), prefix) == 0 &&
                                 req.path[prefix.size()] == '/')) {
        child = server;
        rest = req.path.substr(prefix.size());
        break;
      }
    }
  }
  if (child != nullptr) {
    // The copy is rewritten as if sent to the child directly: below "/a", target "/a/api?limit=5"
    // becomes "/api?limit=5". The lock is released by now, so the child's work does not block
    // other requests.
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
  info.authorization = req.get_header_value("Authorization");
  ParseResourcePath(store_, info);

  std::optional<Reply> canned;
  if (interceptor_ != nullptr) {
    if (auto refusal = interceptor_->Admit(info)) {
      res.status = refusal->code;
      res.set_content(refusal->body, refusal->content_type);
      return;
    }
    canned = interceptor_->Before(info);
  }
  int code;
  if (canned) {
    res.status = canned->code;
    res.set_content(canned->body, canned->content_type);
    code = canned->code;
  } else {
    bool streaming = false;
    Outcome out = Handle(info, req, res, &streaming);
    code = out.code;
    // For a watch the response belongs to HandleWatch, and the Outcome only supplies the code
    // passed to After.
    if (!streaming) {
      res.status = out.code;
      if (!out.text.empty() || !out.body.is_null())
        res.set_content(out.text.empty() ? Dump(out.body) : out.text, out.content_type);
    }
  }
  if (interceptor_ != nullptr) interceptor_->After(info, code);
}

Outcome Server::Handle(const RequestInfo& info, const httplib::Request& req, httplib::Response& res,
                       bool* streaming) {
  std::vector<std::string> segs = Segments(req.path);
  if (req.path == "/version") {
    std::string v = options_.git_version;
    // For "v1.32.0" this first gives "32.0" and then "32"; the major is what lies between the 'v'
    // and the first dot, "1".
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
  if (req.path == "/healthz" || req.path == "/livez" || req.path == "/readyz") return Text(200, "ok");
  if (segs.size() >= 2 && segs[0] == "openapi" && segs[1] == "v3") {
    if (req.method != "GET" && req.method != "HEAD") return Outcome{405, {}, ReplyOf(NotAllowed()).body};
    return HandleOpenAPIV3(store_, segs, options_.git_version);
  }
  if (!segs.empty() && (segs[0] == "api" || segs[0] == "apis") && info.verb.empty()) {
    if (req.method != "GET" && req.method != "HEAD") return Outcome{405, {}, ReplyOf(NotAllowed()).body};
    std::string url = URL();
    return HandleDiscovery(store_, segs, options_.read_only, url.substr(url.find("//") + 2));
  }
  if (info.verb.empty()) return Text(404, "404 page not found\n");
  std::optional<ResourceType> type;
  if (!info.gvr.resource.empty()) type = store_.Find(info.gvr);
  if (!type) return OutcomeOf(NoResource());
  return ResourceRequest(info, *type, req, res, streaming);
}

Outcome Server::ResourceRequest(const RequestInfo& info, const ResourceType& type, const httplib::Request& req,
                                httplib::Response& res, bool* streaming) {
  const std::string& verb = info.verb;
  // Comes before the namespace and subresource checks and before the object is looked up, so a
  // refused change is 405 even when its target does not exist.
  if (options_.read_only && !ReadOnlyAllows(verb)) return OutcomeOf(NotAllowed());
  // Has to precede the next check, which admits no subresource but status and would answer 404.
  if (info.subresource == "log" && type.gvr == GVR{"", "v1", "pods"} && verb == "get")
    return HandlePodLog(store_, info);
  if (!info.subresource.empty() && !(info.subresource == "status" && type.status_subresource))
    return OutcomeOf(NoResource());
  bool collection = verb == "list" || verb == "watch" || verb == "create" || verb == "deletecollection";
  if (!info.subresource.empty() && collection) return OutcomeOf(NotAllowed());
  // Without a namespace, a namespaced resource can only be listed or watched, across all
  // namespaces. Creating or deleting a collection is 405; verbs on a single object are 404.
  if (type.namespaced && info.namespace_.empty()) {
    if (verb == "create" || verb == "deletecollection") return OutcomeOf(NotAllowed());
    if (!collection) return OutcomeOf(NoResource());
  }
  Call call{info, type, AskedAs(req.get_header_value("Accept")), QueryValue(info.query, "includeObject"),
            QueryValue(info.query, "dryRun") == "All"};
  // A get returns before the selectors are parsed, so a malformed one matters only to the other
  // verbs, where it gives 400 before a handler runs.
  if (verb == "get") return HandleGet(store_, call);
  auto labels = LabelSelector::Parse(QueryValue(info.query, "labelSelector"));
  if (!labels) return OutcomeOf(BadRequest(labels.error().Message()));
  auto fields = FieldSelector::Parse(QueryValue(info.query, "fieldSelector"));
  if (!fields) return OutcomeOf(BadRequest(fields.error().Message()));
  if (verb == "watch") {
    // Refused before `streaming` is set, because Serve ignores an Outcome's status and body once
    // it is. "12a" is refused; an empty version passes.
    if (std::string rv = QueryValue(info.query, "resourceVersion");
        !rv.empty() && rv.find_first_not_of("0123456789") != std::string::npos)
      return OutcomeOf(BadRequest(
          fmt::format("invalid resource version: strconv.ParseUint: parsing \"{}\": invalid syntax", rv)));
    *streaming = true;
    // The server library would gzip a JSON stream for a client that accepts
    // it, holding events back in the compressor; the API server never
    // compresses watches. The request object is the server's own, not const.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    HandleWatch(store_, call,
                WatchOptions{options_.bookmark_interval, &open_watches_, req.local_port, req.remote_port}, res);
    return Outcome{200};
  }
  if (verb == "list" || verb == "deletecollection") return HandleList(store_, call, *labels, *fields);
  if (verb == "create") return HandleCreate(store_, call);
  if (verb == "update") return HandleUpdate(store_, call);
  if (verb == "patch") return HandlePatch(store_, call);
  if (verb == "delete") return HandleDelete(store_, call);
  return OutcomeOf(NotAllowed());
}

}  // namespace qo::apiserver
