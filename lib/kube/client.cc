/*
 * Talks to a Kubernetes API server over HTTP with JSON bodies. The object calls build a checked
 * path and a query, then go through DoJSON, which turns error statuses into errors, and Raw, which
 * adds credentials, waits for the rate limiter, logs the exchange and retries once after a 401.
 * Watch takes the same steps itself because it needs an open stream, which it hands to a
 * StreamWatcher that decodes events line by line. The discovery calls decode their replies through
 * the Wire records or APIResourceList.
 */
#include "lib/kube/client.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <strings.h>

#include <fmt/format.h>

#include "lib/json/base64.h"
#include "lib/gofmt/quote.h"
#include "lib/http/url.h"
#include "lib/json/parse.h"
#include "lib/json/record.h"
#include "lib/kube/credentials.h"
#include "lib/kube/klog/klog.h"

namespace qo::kube {

namespace {

// Builds a query string with its leading "?". With nothing added the text stays empty, so callers
// can append it to a path unconditionally.
class Query {
 public:
  void Add(std::string_view k, std::string_view v) {
    text_ += text_.empty() ? "?" : "&";
    text_ += http::QueryEscape(k);
    text_ += "=";
    text_ += http::QueryEscape(v);
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Unset options are left out, so the server's defaults apply. The timeout is optional rather than
// compared with zero, so an explicit 0 is still sent.
void AddListOptions(Query& q, const ListOptions& o) {
  if (!o.label_selector.empty()) q.Add("labelSelector", o.label_selector);
  if (!o.field_selector.empty()) q.Add("fieldSelector", o.field_selector);
  if (o.limit > 0) q.Add("limit", std::to_string(o.limit));
  if (!o.continue_token.empty()) q.Add("continue", o.continue_token);
  if (!o.resource_version.empty()) q.Add("resourceVersion", o.resource_version);
  if (o.timeout_seconds) q.Add("timeoutSeconds", std::to_string(*o.timeout_seconds));
  if (o.allow_watch_bookmarks) q.Add("allowWatchBookmarks", "true");
}

Result<std::string> Encode(const Object& obj) { return json::Marshal(obj); }

// Header names compare without regard to case. The sizes must be compared first: strncasecmp looks
// at no more than name.size() characters, so "Cookie2" would otherwise pass for "Cookie", and a
// shorter key would be read past its end.
bool HeaderIs(std::string_view key, std::string_view name) {
  return key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0;
}

// A header value as logs may show it: the scheme of credentials, never the
// secret; cookies (which carry sessions) not at all.
std::string MaskValue(std::string_view key, std::string_view value) {
  if (HeaderIs(key, "Cookie") || HeaderIs(key, "Set-Cookie")) return value.empty() ? "" : "<masked>";
  if (!HeaderIs(key, "Authorization") && !HeaderIs(key, "Proxy-Authorization")) return std::string(value);
  if (value.empty()) return "";
  size_t sp = value.find(' ');
  // With no space, or a space at the front, the whole value is taken as the scheme. It then shows
  // in the log only if it is one of the known words below.
  std::string_view scheme = sp != std::string_view::npos && sp > 0 ? value.substr(0, sp) : value;
  std::string lower(scheme);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::string_view kKnown[] = {"bearer", "basic", "negotiate"};
  // An unknown scheme may itself be the secret, such as a bare token sent without "Bearer", so
  // nothing of it is shown.
  if (std::find(std::begin(kKnown), std::end(kKnown), lower) == std::end(kKnown)) return "<masked>";
  // "Bearer abc" becomes "Bearer <masked>", while "Bearer" alone is shown as it stands.
  if (value.size() > scheme.size() + 1) return std::string(scheme) + " <masked>";
  return std::string(scheme);
}

// A body of 1500 bytes is cut to its first 1024 and followed by "[truncated 476 chars]". Verbosity
// 9 shows it whole.
std::string Truncated(std::string_view body) {
  if (klog::V(9) || body.size() <= 1024) return std::string(body);
  return fmt::format("{} [truncated {} chars]", body.substr(0, 1024), body.size() - 1024);
}

long long Millis(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Bodies of Secrets hold credentials: logs show that they were masked.
std::string LoggedBody(const http::Request& req, std::string_view body) {
  std::string_view path = req.url;
  // The query is dropped first, so that a selector or other parameter containing "/secrets" does
  // not hide an unrelated body.
  path = path.substr(0, path.find('?'));
  if (path.find("/secrets") != std::string_view::npos) return fmt::format("<masked: {} bytes of secret data>", body.size());
  return Truncated(body);
}

// Verbosity 7 shows the request line and masked headers, 8 adds the body. Lower levels print
// nothing here; at 6 the single line comes from LogResponse or LogFailure.
void LogRequest(const http::Request& req) {
  if (!klog::V(7)) return;
  klog::Info(7, fmt::format("{} {}", req.method, req.url));
  klog::Info(7, "Request Headers:");
  for (const auto& [name, value] : req.header) klog::Info(7, fmt::format("    {}: {}", name, MaskValue(name, value)));
  if (klog::V(8) && req.body && !req.body->empty()) klog::Info(8, "Request Body: " + LoggedBody(req, *req.body));
}

// `with_body` is false for streams, whose body has not been read when the head is logged. The
// one-line summary of level 6 is replaced, not joined, by the detailed lines from level 7 on.
void LogResponse(const http::Request& req, const http::Response& resp, long long ms, bool with_body) {
  if (klog::V(7)) {
    klog::Info(7, fmt::format("Response Status: {} in {} milliseconds", resp.status, ms));
    if (klog::V(8)) {
      klog::Info(8, "Response Headers:");
      for (const auto& [name, value] : resp.header) klog::Info(8, fmt::format("    {}: {}", name, MaskValue(name, value)));
      if (with_body) klog::Info(8, "Response Body: " + LoggedBody(req, resp.body));
    }
  } else if (klog::V(6)) {
    klog::Info(6, fmt::format("{} {} {} in {} milliseconds", req.method, req.url, resp.status, ms));
  }
}

void LogFailure(const http::Request& req, const Error& err, long long ms) {
  if (klog::V(6)) klog::Info(6, fmt::format("{} {}  in {} milliseconds ({})", req.method, req.url, ms, err.Message()));
}

// Sends `req` and logs the exchange.
Result<http::Response> LoggedDo(const http::Client& client, const ctx::Ctx& ctx, const http::Request& req) {
  // An HTTP error status is still a response here; only a failed exchange goes to LogFailure.
  LogRequest(req);
  auto start = std::chrono::steady_clock::now();
  auto resp = client.Do(ctx, req);
  if (!resp) {
    LogFailure(req, resp.error(), Millis(start));
    return resp;
  }
  LogResponse(req, *resp, Millis(start), true);
  return resp;
}

Result<std::unique_ptr<http::ResponseStream>> LoggedOpen(const http::Client& client, const ctx::Ctx& ctx,
                                                         const http::Request& req) {
  // The logged time runs until the head of the response is there, not until the stream ends.
  LogRequest(req);
  auto start = std::chrono::steady_clock::now();
  auto stream = client.Open(ctx, req);
  if (!stream) {
    LogFailure(req, stream.error(), Millis(start));
    return stream;
  }
  LogResponse(req, (*stream)->head(), Millis(start), false);
  return stream;
}

// The wire form of a watch event (metav1.WatchEvent).
struct WireWatchEvent {
  std::string type;
  json::Value object;
  static constexpr std::string_view kName = "WatchEvent";
  static constexpr auto kFields =
      json::Fields(json::Field(&WireWatchEvent::type, "type"), json::Field(&WireWatchEvent::object, "object"));
};

// One line of a watch stream: an object with a text "type" and an object
// "object"; anything else is an error, never a crash.
Result<WatchEvent> DecodeWatchEvent(std::string_view line) {
  // Gives the failures below one common prefix.
  auto fail = [](std::string_view why) { return Fail(Errorf("unable to decode watch event: {}", why)); };
  auto v = json::Parse(line);
  if (!v) return fail(v.error().Message());
  if (!v->is_object()) return fail("not an object");
  auto ev = json::FromJSON<WireWatchEvent>(std::move(*v));
  if (!ev) return fail(ev.error().Message());
  if (ev->type.empty()) return fail("no event type");
  if (!ev->object.is_object()) return fail("the event's object is not an object");
  // The type is not interpreted, so an "ERROR" event reaches the caller as an ordinary event with
  // the server's Status as its object.
  return WatchEvent{std::move(ev->type), std::move(ev->object)};
}

// The discovery documents as the server writes them.
struct WireGroupVersionForDiscovery {
  std::string group_version;
  std::string version;
  static constexpr std::string_view kName = "GroupVersionForDiscovery";
  static constexpr auto kFields = json::Fields(json::Field(&WireGroupVersionForDiscovery::group_version, "groupVersion"),
                                               json::Field(&WireGroupVersionForDiscovery::version, "version"));
};

struct WireAPIGroup {
  std::string name;
  std::vector<WireGroupVersionForDiscovery> versions;
  // Optional, because a group may come without a preferred version; ServerGroups then picks one.
  std::optional<WireGroupVersionForDiscovery> preferred_version;
  static constexpr std::string_view kName = "APIGroup";
  static constexpr auto kFields = json::Fields(json::Field(&WireAPIGroup::name, "name"),
                                               json::Field(&WireAPIGroup::versions, "versions"),
                                               json::Field(&WireAPIGroup::preferred_version, "preferredVersion"));
};

struct WireAPIGroupList {
  std::vector<WireAPIGroup> groups;
  static constexpr std::string_view kName = "APIGroupList";
  static constexpr auto kFields = json::Fields(json::Field(&WireAPIGroupList::groups, "groups"));
};

struct WireAPIVersions {
  std::vector<std::string> versions;
  static constexpr std::string_view kName = "APIVersions";
  static constexpr auto kFields = json::Fields(json::Field(&WireAPIVersions::versions, "versions"));
};

// Decodes a discovery reply through its record; a reply of another shape is
// an error naming the document.
template <typename T>
Result<T> DecodeDiscovery(const Object& v, std::string_view what) {
  // `what` names the document in the error, since the decoder's own message knows only the record.
  auto out = json::FromJSON<T>(v);
  if (!out) return Fail(Wrap(out.error(), fmt::format("unable to decode the server's {}", what)));
  return out;
}

// A name as one path segment: client-go's rules for names (no "/" or "%"),
// then lib/http's PathSegment (refusing "", "." and "..", escaping "?", "#"
// and every other byte that could change the request).
Result<std::string> NameSegment(std::string_view what, std::string_view name) {
  // A "/" would add a path segment and "%" could smuggle in an escaped one. For example, the name
  // "a/b" is refused here instead of being escaped.
  for (char bad : {'/', '%'}) {
    if (name.find(bad) != std::string_view::npos) {
      return Fail(Errorf("invalid {} name {}: [may not contain '{}']", what, gofmt::Quote(name), bad));
    }
  }
  return http::PathSegment(what, name);
}

// Reads a watch stream as events. Next holds mu_ for its whole run, including a blocking read, so
// Stop must not take mu_: it sets an atomic flag and cancels the context, which is what gets a
// blocked Next to return. Once stopped, Next reports the end of the watch.
class StreamWatcher : public Watcher {
 public:
  StreamWatcher(std::unique_ptr<http::ResponseStream> stream, ctx::Ctx ctx, ctx::CancelFunc cancel)
      : stream_(std::move(stream)), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}
  ~StreamWatcher() override {
    // Stop comes before the lock, since a Next blocked in a read holds mu_ and would keep the
    // destructor waiting. Taking the lock then ensures that Next has left the stream before it is
    // destroyed.
    Stop();
    std::lock_guard lock(mu_);
    stream_.reset();
  }

  // Returns the next event, an empty optional when the watch has ended, or an error for a bad line
  // or a cancelled caller context. It loops over buffered lines first and reads more only when no
  // full line is left.
  Result<std::optional<WatchEvent>> Next() override {
    std::lock_guard lock(mu_);
    while (true) {
      if (stopped_) return std::optional<WatchEvent>();
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        // A read can end in the middle of a line or hold several. Just the first full line is
        // taken out; the rest stays in buf_ for later passes.
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto ev = DecodeWatchEvent(line);
        if (!ev) return Fail(ev.error());
        return std::optional<WatchEvent>(std::move(*ev));
      }
      if (eof_) {
        // The last line may lack its newline. Adding one lets the normal path above decode it, and
        // the pass after that finds the buffer empty and ends the watch.
        if (buf_.find_first_not_of(" \t\r\n") != std::string::npos) {
          buf_ += "\n";
          continue;
        }
        return std::optional<WatchEvent>();
      }
      char chunk[16384];
      auto n = stream_->Read(chunk, sizeof chunk);
      if (!n) {
        // A read that fails after Stop is the expected result of the cancel, so it counts as a
        // normal end. Without this check the context's error would be returned instead.
        if (stopped_) return std::optional<WatchEvent>();
        if (auto err = ctx_.Err(); err && !stopped_) return Fail(*err);
        // A stream the server cut ends the watch as a close would.
        eof_ = true;
        continue;
      }
      if (*n == 0) {
        eof_ = true;
        continue;
      }
      buf_.append(chunk, *n);
    }
  }

  void Stop() override {
    // The flag is set before the cancel, so that a Next woken by it already sees stopped_ and does
    // not report the cancellation as an error.
    stopped_ = true;
    cancel_();
  }

 private:
  std::mutex mu_;
  std::unique_ptr<http::ResponseStream> stream_;
  ctx::Ctx ctx_;
  ctx::CancelFunc cancel_;
  // Bytes read but not yet returned as events; guarded by mu_, as are stream_ and eof_.
  std::string buf_;
  bool eof_ = false;
  std::atomic<bool> stopped_{false};
};

}  // namespace

// "apps/v1" gives group "apps" and version "v1"; "v1" without a slash belongs to the core group,
// whose name is empty. The split is at the first slash.
GroupVersion GroupVersion::Parse(std::string_view api_version) {
  auto slash = api_version.find('/');
  if (slash == std::string_view::npos) return {"", std::string(api_version)};
  return {std::string(api_version.substr(0, slash)), std::string(api_version.substr(slash + 1))};
}

GroupVersionKind GVKOf(const Object& obj) {
  GroupVersion gv = GroupVersion::Parse(NestedString(obj, {"apiVersion"}));
  return {gv.group, gv.version, NestedString(obj, {"kind"})};
}

// Copies the config, so later changes to the caller's one have no effect. Config, HTTP client and
// limiter are held in shared pointers, so copies of a Client share one request budget.
Result<Client> Client::New(const kubeconfig::RestConfig& config) {
  if (config.host.empty()) return Fail("host must be a URL or a host:port pair");
  Client c;
  c.config_ = std::make_shared<kubeconfig::RestConfig>(config);
  c.base_ = config.host;
  if (c.base_.find("://") == std::string::npos) c.base_ = "https://" + c.base_;
  while (!c.base_.empty() && c.base_.back() == '/') c.base_.pop_back();
  http::Options o;
  o.user_agent = config.user_agent;
  o.tls = TLSOptionsFor(config);
  if (!config.proxy_url.empty()) o.proxy = config.proxy_url;
  c.http_ = std::make_shared<http::Client>(std::move(o));
  c.exec_ = QO_TRY(ExecAuthenticatorFor(config));
  // A qps of zero or less leaves the limiter unset, and Throttle then lets requests through at
  // once.
  if (config.qps > 0) c.limiter_ = std::make_shared<RateLimiter>(config.qps, config.burst);
  return c;
}

// Deployment "web" in "default" with subresource "status" gives
// "/apis/apps/v1/namespaces/default/deployments/web/status". An empty namespace leaves out its
// part, which addresses cluster-scoped objects or all namespaces, and an empty name addresses the
// collection. Every part goes through NameSegment, so a bad name fails before a request is made.
Result<std::string> Client::Path(const GroupVersionResource& gvr, std::string_view ns, std::string_view name,
                                 std::string_view subresource) {
  std::string p = QO_TRY(GroupVersionPath({gvr.group, gvr.version}));
  if (!ns.empty()) {
    p += "/namespaces/";
    p += QO_TRY(NameSegment("namespace", ns));
  }
  p += "/";
  p += QO_TRY(NameSegment("resource type", gvr.resource));
  if (!name.empty()) {
    p += "/";
    p += QO_TRY(NameSegment("resource", name));
  }
  if (!subresource.empty()) {
    p += "/";
    p += QO_TRY(NameSegment("subresource", subresource));
  }
  return p;
}

Result<std::string> Client::GroupVersionPath(const GroupVersion& gv) {
  std::string version = QO_TRY(NameSegment("version", gv.version));
  // The core group has its own root, "/api", and no group segment; named groups live under
  // "/apis".
  if (gv.group.empty()) return "/api/" + version;
  return "/apis/" + QO_TRY(NameSegment("group", gv.group)) + "/" + version;
}

// Sets the credentials on the request's headers. The credential returned, if there is one, must be
// kept: Transport needs its certificate and Reauthorize needs to know which one was refused.
Result<std::optional<ExecCredential>> Client::Authorize(const ctx::Ctx& ctx, http::Request& req) const {
  return SetCredentials(ctx, *config_, exec_.get(), req.header);
}

// A credential can bring a client certificate, which belongs to the TLS setup and not to a header.
// Such a request uses a client derived from the shared one; without a certificate the shared
// client's settings are used as they are.
http::Client Client::Transport(const std::optional<ExecCredential>& cred) const {
  if (!cred || cred->client_certificate_data.empty()) return *http_;
  return http_->With([&](http::Options& o) {
    // The configured files are cleared so that the credential's certificate and key are the sole
    // pair in the options.
    o.tls.cert_file.clear();
    o.tls.key_file.clear();
    o.tls.cert_pem = cred->client_certificate_data;
    o.tls.key_pem = cred->client_key_data;
  });
}

// Tries to replace a credential the server refused with 401. An empty result means that there is
// nothing to retry with, and the caller keeps the first reply. A failed refresh is only logged, so
// the user sees the server's 401 and not the refresh error.
std::optional<ExecCredential> Client::Reauthorize(const ctx::Ctx& ctx, http::Request& req,
                                                  const std::optional<ExecCredential>& used) const {
  if (!exec_ || !used) return std::nullopt;
  auto fresh = exec_->Refresh(ctx, *used);
  if (!fresh) {
    if (klog::V(1)) klog::Info(1, fmt::format("refreshing credentials: {}", fresh.error().Message()));
    return std::nullopt;
  }
  if (!fresh->token.empty()) req.header.Set("Authorization", "Bearer " + fresh->token);
  else req.header.Del("Authorization");
  return *fresh;
}

Status Client::Throttle(const ctx::Ctx& ctx) const { return limiter_ ? limiter_->Wait(ctx) : Ok(); }

// Sends one request and returns the reply whatever its status; DoJSON is the one that makes errors
// of statuses. A URL that is empty or starts with "/" is relative to the server, others are used
// as given. An Accept header set by the caller is kept.
Result<http::Response> Client::Raw(const ctx::Ctx& ctx, http::Request req) const {
  if (req.url.empty() || req.url[0] == '/') req.url = base_ + req.url;
  if (!req.header.Has("Accept")) req.header.Set("Accept", "application/json");
  auto used = QO_TRY(Authorize(ctx, req));
  QO_TRY(Throttle(ctx));
  http::Response resp = QO_TRY(LoggedDo(Transport(used), ctx, req));
  if (resp.status_code == 401) {
    if (auto fresh = Reauthorize(ctx, req, used)) {
      // The retry is a request of its own and waits for the limiter again. Its reply is final,
      // even if it is another 401, so there is no loop.
      QO_TRY(Throttle(ctx));
      return LoggedDo(Transport(fresh), ctx, req);
    }
  }
  return resp;
}

// `verb`, `resource` and `name` do not affect the request; they only describe it in the error
// built from a failed reply.
Result<Object> Client::DoJSON(const ctx::Ctx& ctx, http::Request req, std::string_view verb,
                              std::string_view resource, std::string_view name) const {
  http::Response resp = QO_TRY(Raw(ctx, std::move(req)));
  if (resp.status_code < 200 || resp.status_code > 299) {
    return Fail(ErrorFromResponse(resp.status_code, resp.body, verb, resource, name));
  }
  // A success with no body counts as an empty object, since parsing "" as JSON would fail.
  if (resp.body.empty()) return Object::object();
  auto v = json::Parse(resp.body);
  if (!v) return Fail(Wrap(v.error(), "unable to decode the server's reply"));
  if (!v->is_object()) {
    return Fail(Errorf("unable to decode the server's reply: a JSON {} where an object was expected", v->type_name()));
  }
  return std::move(*v);
}

Result<Object> Client::Get(const ctx::Ctx& ctx, const GroupVersionResource& gvr, std::string_view ns,
                           std::string_view name, std::string_view subresource) const {
  // With an empty name the path would be that of the collection, and the call would return a list.
  if (name.empty()) return Fail("resource name may not be empty");
  std::string path = QO_TRY(Path(gvr, ns, name, subresource));
  return DoJSON(ctx, {.method = "GET", .url = path}, "get", gvr.resource, name);
}

// Fetches a single page. The continue token stays in the returned list's metadata, and the caller
// passes it back through the options for the next page.
Result<Object> Client::List(const ctx::Ctx& ctx, const GroupVersionResource& gvr, std::string_view ns,
                            const ListOptions& opts) const {
  std::string path = QO_TRY(Path(gvr, ns));
  Query q;
  AddListOptions(q, opts);
  Object list = QO_TRY(DoJSON(ctx, {.method = "GET", .url = path + q.text()}, "list", gvr.resource, ""));
  // Missing or null items are accepted as an empty list. Otherwise the array and each item are
  // checked here, so callers can treat the items as objects.
  if (auto items = list.find("items"); items != list.end() && !items->is_null()) {
    if (!items->is_array()) return Fail(Errorf("unable to decode the server's list: items is a JSON {}", items->type_name()));
    for (const auto& item : *items) {
      if (!item.is_object()) return Fail(Errorf("unable to decode the server's list: an item is a JSON {}", item.type_name()));
    }
  }
  return list;
}

Result<Object> Client::Create(const ctx::Ctx& ctx, const GroupVersionResource& gvr, std::string_view ns,
                              const Object& obj, const CreateOptions& opts) const {
  std::string own_ns = NestedString(obj, {"metadata", "namespace"});
  // `ns` is a view that may now point into own_ns, so own_ns has to live until the path is built.
  // A namespace given by the caller wins over the object's own.
  if (ns.empty()) ns = own_ns;
  Query q;
  if (!opts.field_manager.empty()) q.Add("fieldManager", opts.field_manager);
  if (opts.dry_run) q.Add("dryRun", "All");
  http::Request req{.method = "POST", .url = QO_TRY(Path(gvr, ns)) + q.text()};
  req.header.Set("Content-Type", "application/json");
  req.body = QO_TRY(Encode(obj));
  // The path of a create has no name; the object's name serves the error text alone and may be
  // empty.
  return DoJSON(ctx, std::move(req), "POST", gvr.resource, NestedString(obj, {"metadata", "name"}));
}

Result<Object> Client::Update(const ctx::Ctx& ctx, const GroupVersionResource& gvr, std::string_view ns,
                              const Object& obj, std::string_view subresource,
                              const CreateOptions& opts) const {
  std::string name = NestedString(obj, {"metadata", "name"});
  // A PUT addresses one object, so the name must be in the object's metadata. The namespace falls
  // back to the object's, as in Create.
  if (name.empty()) return Fail("resource name may not be empty");
  std::string own_ns = NestedString(obj, {"metadata", "namespace"});
  if (ns.empty()) ns = own_ns;
  Query q;
  if (!opts.field_manager.empty()) q.Add("fieldManager", opts.field_manager);
  if (opts.dry_run) q.Add("dryRun", "All");
  http::Request req{.method = "PUT", .url = QO_TRY(Path(gvr, ns, name, subresource)) + q.text()};
  req.header.Set("Content-Type", "application/json");
  req.body = QO_TRY(Encode(obj));
  return DoJSON(ctx, std::move(req), "PUT", gvr.resource, name);
}

Status Client::Delete(const ctx::Ctx& ctx, const GroupVersionResource& gvr, std::string_view ns,
                      std::string_view name, const DeleteOptions& opts) const {
  // This check matters most here: a DELETE without a name addresses the whole collection.
  if (name.empty()) return Fail("resource name may not be empty");
  json::OrderedValue body = json::OrderedValue::object();
  body["kind"] = "DeleteOptions";
  body["apiVersion"] = "v1";
  // An explicit 0 asks for immediate deletion and is sent, while an unset period leaves the choice
  // to the server.
  if (opts.grace_period_seconds) body["gracePeriodSeconds"] = *opts.grace_period_seconds;
  switch (opts.propagation) {
    case Propagation::kOrphan: body["propagationPolicy"] = "Orphan"; break;
    case Propagation::kBackground: body["propagationPolicy"] = "Background"; break;
    case Propagation::kForeground: body["propagationPolicy"] = "Foreground"; break;
    // The field is left out, so the server applies the default policy of the resource.
    case Propagation::kDefault: break;
  }
  http::Request req{.method = "DELETE", .url = QO_TRY(Path(gvr, ns, name))};
  req.header.Set("Content-Type", "application/json");
  req.body = QO_TRY(json::Marshal(body));
  // The reply, a Status or the object being deleted, is dropped; only failure is passed on.
  QO_TRY(DoJSON(ctx, std::move(req), "delete", gvr.resource, name));
  return Ok();
}

// Sends `body` unchanged. The content type is all that tells the server which kind of patch it is,
// so it must agree with how the caller wrote the body.
Result<Object> Client::Patch(const ctx::Ctx& ctx, const GroupVersionResource& gvr, std::string_view ns,
                             std::string_view name, PatchType type, std::string_view body,
                             const PatchOptions& opts, std::string_view subresource) const {
  if (name.empty()) return Fail("resource name may not be empty");
  Query q;
  if (!opts.field_manager.empty()) q.Add("fieldManager", opts.field_manager);
  if (opts.force) q.Add("force", "true");
  if (!opts.field_validation.empty()) q.Add("fieldValidation", opts.field_validation);
  http::Request req{.method = "PATCH", .url = QO_TRY(Path(gvr, ns, name, subresource)) + q.text()};
  switch (type) {
    case PatchType::kMerge: req.header.Set("Content-Type", "application/merge-patch+json"); break;
    case PatchType::kJSON: req.header.Set("Content-Type", "application/json-patch+json"); break;
    case PatchType::kStrategicMerge:
      req.header.Set("Content-Type", "application/strategic-merge-patch+json");
      break;
    // JSON is also valid YAML, which is why Apply can send its JSON encoding under this type.
    case PatchType::kApply: req.header.Set("Content-Type", "application/apply-patch+yaml"); break;
  }
  req.body = std::string(body);
  return DoJSON(ctx, std::move(req), "patch", gvr.resource, name);
}

Result<Object> Client::Apply(const ctx::Ctx& ctx, const GroupVersionResource& gvr, std::string_view ns,
                             const Object& obj, const PatchOptions& opts,
                             std::string_view subresource) const {
  // Server-side apply records field ownership under the manager's name, so the request is refused
  // here without one.
  if (opts.field_manager.empty()) {
    return Fail("PatchOptions.fieldManager is required for apply requests");
  }
  std::string name = NestedString(obj, {"metadata", "name"});
  std::string own_ns = NestedString(obj, {"metadata", "namespace"});
  if (ns.empty()) ns = own_ns;
  std::string body = QO_TRY(Encode(obj));
  // An object without a name is rejected by Patch, so there is no check for it here.
  return Patch(ctx, gvr, ns, name, PatchType::kApply, body, opts, subresource);
}

// Returns once the response head has arrived; events are then read through the watcher.
// Authorization, throttling and the single retry after 401 follow Raw, but are repeated here
// because Raw reads whole replies.
Result<std::unique_ptr<Watcher>> Client::Watch(const ctx::Ctx& ctx, const GroupVersionResource& gvr,
                                               std::string_view ns, const ListOptions& opts) const {
  Query q;
  q.Add("watch", "true");
  AddListOptions(q, opts);
  // The base is added here, since LoggedOpen sends the URL as it is.
  http::Request req{.method = "GET", .url = base_ + QO_TRY(Path(gvr, ns)) + q.text()};
  req.header.Set("Accept", "application/json");
  // A watch of objects that do not change stays quiet for as long as it
  // runs: no idle limit.
  req.idle_timeout = std::chrono::milliseconds(0);
  auto used = QO_TRY(Authorize(ctx, req));
  QO_TRY(Throttle(ctx));
  // A context of its own lets Stop end this watch without touching the caller's. Each failure
  // below calls cancel before returning; on success the duty passes to the StreamWatcher.
  auto [wctx, cancel] = ctx::WithCancel(ctx);
  auto stream = LoggedOpen(Transport(used), wctx, req);
  if (stream && (*stream)->head().status_code == 401) {
    if (auto fresh = Reauthorize(ctx, req, used)) {
      // Closes the refused stream before the second one is opened.
      stream->reset();
      if (auto st = Throttle(ctx); !st) {
        cancel();
        return Fail(st.error());
      }
      stream = LoggedOpen(Transport(fresh), wctx, req);
    }
  }
  if (!stream) {
    cancel();
    return Fail(stream.error());
  }
  int code = (*stream)->head().status_code;
  if (code < 200 || code > 299) {
    // The error body must be read before the cancel, which would cut the stream. If it cannot be
    // read, the error is built from the status alone.
    auto body = (*stream)->ReadAll();
    cancel();
    return Fail(ErrorFromResponse(code, body ? *body : "", "watch", gvr.resource, ""));
  }
  return std::unique_ptr<Watcher>(std::make_unique<StreamWatcher>(std::move(*stream), wctx, cancel));
}

Result<APIResourceList> Client::ServerResourcesForGroupVersion(const ctx::Ctx& ctx,
                                                               const GroupVersion& gv) const {
  std::string path = QO_TRY(GroupVersionPath(gv));
  Object v = QO_TRY(DoJSON(ctx, {.method = "GET", .url = path}, "get", "", ""));
  auto out = QO_TRY(DecodeDiscovery<APIResourceList>(v, "resource list for " + gv.String()));
  // Fills in the group version that was asked for when the reply leaves it out, so callers can
  // rely on it.
  if (out.group_version.empty()) out.group_version = gv.String();
  return out;
}

// Flattens the groups into pairs in the order of ServerGroups: core first, then each named group
// with its preferred version leading.
Result<std::vector<GroupVersion>> Client::ServerGroupVersions(const ctx::Ctx& ctx) const {
  std::vector<GroupVersion> out;
  for (const APIGroup& g : QO_TRY(ServerGroups(ctx))) {
    for (const auto& v : g.versions) out.push_back({g.name, v});
  }
  return out;
}

// Combines two documents, "/api" for the core group and "/apis" for the named ones. A failure of
// either fails the whole call, with no partial result.
Result<std::vector<APIGroup>> Client::ServerGroups(const ctx::Ctx& ctx) const {
  std::vector<APIGroup> out;
  Object core = QO_TRY(DoJSON(ctx, {.method = "GET", .url = "/api"}, "get", "", ""));
  auto versions = QO_TRY(DecodeDiscovery<WireAPIVersions>(core, "core API versions"));
  if (!versions.versions.empty()) {
    // The core group keeps an empty name. Its document names no preferred version, so the first
    // one listed is taken.
    APIGroup g;
    g.versions = std::move(versions.versions);
    g.preferred_version = g.versions.front();
    out.push_back(std::move(g));
  }
  Object groups = QO_TRY(DoJSON(ctx, {.method = "GET", .url = "/apis"}, "get", "", ""));
  auto list = QO_TRY(DecodeDiscovery<WireAPIGroupList>(groups, "API group list"));
  for (auto& item : list.groups) {
    APIGroup g;
    g.name = std::move(item.name);
    // The preferred version is put first and skipped in the loop below. With versions v1beta1 and
    // v1 and v1 preferred, the result is v1, v1beta1.
    if (item.preferred_version) {
      g.preferred_version = item.preferred_version->version;
      if (!g.preferred_version.empty()) g.versions.push_back(g.preferred_version);
    }
    for (const auto& v : item.versions) {
      if (!v.version.empty() && v.version != g.preferred_version) g.versions.push_back(v.version);
    }
    if (g.preferred_version.empty() && !g.versions.empty()) g.preferred_version = g.versions.front();
    // Groups without a usable version are dropped, and so are those without a name, which would
    // look like the core group.
    if (!g.name.empty() && !g.versions.empty()) out.push_back(std::move(g));
  }
  return out;
}

}  // namespace qo::kube
