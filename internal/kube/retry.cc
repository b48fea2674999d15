/*
 * Applies raw JSON resources to a Kubernetes cluster, repeating attempts with growing waits until
 * they succeed, fail for good or the context ends. The short ApplyResources bounds the context and
 * supplies a discovery mapper and real sleeps; the long one parses a resource and runs its lookup
 * and patch as one step of RetryWithBackoff. IsPermanentError decides which patch failures end
 * that loop. Two independent string helpers build pull-secret JSON and strip a URL scheme.
 */
#include "internal/kube/retry.h"

#include <mutex>
#include <random>

#include "internal/kube/watch.h"
#include "lib/json/base64.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"

namespace qo::kube_helpers {

Status RetryWithBackoff(const ctx::Ctx& ctx, const Backoff& backoff, const Step& step) {
  std::chrono::nanoseconds wait = std::chrono::milliseconds(500);
  while (true) {
    bool done = QO_TRY(step(ctx));
    // Success returns before the context is looked at, so a step that finishes under a cancelled
    // context still counts as done.
    if (done) return Ok();
    double extra = backoff.random ? backoff.random() : 0.0;
    // Jitter comes on top of the capped wait, so a pause can exceed the cap by up to a tenth: 2 s
    // with a random value of 0.5 gives 2.1 s.
    auto this_wait = wait + std::chrono::nanoseconds(static_cast<int64_t>(0.1 * extra * static_cast<double>(wait.count())));
    wait *= 2;
    // With a 5 s cap, 4 s doubles to 8 s and is cut to 5 s; cutting on every round also keeps the
    // doubling from overflowing.
    if (wait > backoff.cap) wait = backoff.cap;
    if (auto err = ctx.Err()) return Fail(*err);
    QO_TRY(backoff.sleep ? backoff.sleep(ctx, this_wait) : ctx::Sleep(ctx, this_wait));
  }
}

Backoff DefaultBackoff(std::chrono::nanoseconds cap) {
  // Copies of the returned Backoff share this generator and its mutex, since a std::mt19937_64
  // must not be advanced by two threads at once.
  auto rng = std::make_shared<std::mt19937_64>(std::random_device{}());
  auto mu = std::make_shared<std::mutex>();
  return Backoff{
      .cap = cap,
      .random = [rng, mu] {
        std::lock_guard lock(*mu);
        return std::uniform_real_distribution<double>(0.0, 1.0)(*rng);
      },
      .sleep = [](const ctx::Ctx& c, std::chrono::nanoseconds d) { return ctx::Sleep(c, d); },
  };
}

bool IsPermanentError(const Error& err) {
  using namespace kube;
  if (IsBadRequest(err) || IsInvalid(err) || IsMethodNotSupported(err) || IsNotAcceptable(err) ||
      IsUnsupportedMediaType(err) || IsUnauthorized(err) || IsRequestEntityTooLarge(err)) {
    return true;
  }
  // The message is matched whatever the status code, so even a 500 with this text is permanent. An
  // error without a status, such as a refused connection, gives null and is retried.
  const StatusInfo* s = StatusOf(err);
  return s != nullptr && s->message.find("failed to create typed patch object") != std::string::npos;
}

Status ApplyResources(const ctx::Ctx& ctx, const kube::Client& client, const Mapper& mapper,
                      const std::vector<std::string>& raw, const Backoff& backoff) {
  for (const auto& r : raw) {
    // Failing here leaves the resources earlier in the list applied; nothing is rolled back.
    if (r.empty()) return Fail("encountered an invalid or empty raw resource");
    auto obj = json::Parse(r);
    if (!obj) return Fail(Wrap(obj.error(), "failed to unmarshal resource"));
    if (!obj->is_object()) return Fail(Wrap(New("cannot unmarshal into an object"), "failed to unmarshal resource"));
    std::string kind = kube::NestedString(*obj, {"kind"});
    std::string name = kube::NestedString(*obj, {"metadata", "name"});
    auto st = RetryWithBackoff(ctx, backoff, [&](const ctx::Ctx& c) -> Result<bool> {
      // The lookup sits inside the step so that a kind registered between two attempts, for
      // instance by a definition applied just before, can be found.
      auto m = mapper(c, kube::GVKOf(*obj));
      if (!m) return false;  // a kind not served yet is tried again
      std::string ns = m->namespaced ? kube::NestedString(*obj, {"metadata", "namespace"}) : "";
      // Only namespaced kinds fall back to "default"; a cluster-scoped object is sent with an
      // empty namespace even if its metadata names one.
      if (m->namespaced && ns.empty()) ns = "default";
      auto applied = client.Apply(c, m->gvr, ns, *obj, {.field_manager = "qo-cli", .force = true});
      if (applied) return true;
      if (IsPermanentError(applied.error())) return Fail(applied.error());
      return false;
    });
    // When the context ends the loop, the wrapped error is the context's; the last patch failure
    // was dropped when the step returned false.
    if (!st) return Fail(Wrapf(st.error(), "failed to apply resource {}/{}", kind, name));
  }
  return Ok();
}

Mapper DiscoveryMapper(const kube::Client& client) {
  struct State {
    // `lookup` is built from the member `client`, so `client` must stay declared before it:
    // members are initialised in declaration order.
    explicit State(kube::Client c) : client(std::move(c)), lookup(client) {}
    kube::Client client;
    DiscoveryResourceLookup lookup;
    std::mutex mu;
  };
  auto state = std::make_shared<State>(client);
  return [state](const ctx::Ctx& c, const kube::GroupVersionKind& gvk) -> Result<Mapping> {
    // The lock is held through the whole lookup, so concurrent calls to copies of this mapper take
    // turns on the shared state.
    std::lock_guard lock(state->mu);
    kube::APIResource r = QO_TRY(state->lookup.Get(c, gvk));
    return Mapping{{gvk.group, gvk.version, r.name}, r.namespaced};
  };
}

Status ApplyResources(const ctx::Ctx& ctx, const kube::Client& client, const std::vector<std::string>& raw) {
  // One deadline covers the whole list, not 15 minutes for each resource.
  auto [bounded, cancel] = WithDefaultDeadline(ctx, kDefaultWaitLimit);
  auto st = ApplyResources(bounded, client, DiscoveryMapper(client), raw, DefaultBackoff(std::chrono::seconds(2)));
  cancel();
  return st;
}

std::pair<ctx::Ctx, ctx::CancelFunc> WithDefaultDeadline(const ctx::Ctx& ctx, std::chrono::nanoseconds limit) {
  // Even with a deadline present a child context is made, so the caller gets a cancel function
  // that ends the child and leaves `ctx` running.
  if (ctx.Deadline()) return ctx::WithCancel(ctx);
  return ctx::WithTimeout(ctx, limit);
}

std::string GetIngressHost(std::string_view host) {
  constexpr std::string_view kPrefix = "https://";
  if (host.starts_with(kPrefix)) host.remove_prefix(kPrefix.size());
  return std::string(host);
}

std::string PullSecretContent(std::string_view registry, std::string_view username,
                              std::string_view password) {
  json::OrderedValue entry = json::OrderedValue::object();
  // Empty credentials lose their own key, but "auth" is written regardless: user "u" without a
  // password encodes "u:" as "dTo=".
  if (!username.empty()) entry["username"] = username;
  if (!password.empty()) entry["password"] = password;
  std::string up = std::string(username) + ":" + std::string(password);
  std::string auth;
  json::AppendBase64(auth, reinterpret_cast<const uint8_t*>(up.data()), up.size());
  entry["auth"] = auth;
  json::OrderedValue root = json::OrderedValue::object();
  root["auths"] = json::OrderedValue::object();
  root["auths"][std::string(registry)] = entry;
  return json::Marshal(root).value_or("");
}

}  // namespace qo::kube_helpers
