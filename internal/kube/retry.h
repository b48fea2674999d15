// Helpers shared by commands that work on Kubernetes clusters: retries with
// exponential back-off, server-side apply of raw resources, pull-secret
// content and the public host of an ingress value.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/kube/client.h"

namespace qo::kube_helpers {

// One attempt: true when done, false to try again, an error to stop.
using Step = std::function<Result<bool>(const ctx::Ctx&)>;

// Waits between attempts; tests inject one that records the waits.
using Sleeper = std::function<Status(const ctx::Ctx&, std::chrono::nanoseconds)>;

struct Backoff {
  std::chrono::nanoseconds cap;
  // Random extra of at most `jitter` times the wait; returns a value in [0,1).
  std::function<double()> random;
  Sleeper sleep;
};

// Runs `step` at once and again after waits of 0.5 s, doubling up to
// `cap` (each plus up to 10% jitter), until it reports done or an error, or
// the context ends (its error). No limit on the number of attempts.
Status RetryWithBackoff(const ctx::Ctx& ctx, const Backoff& backoff, const Step& step);

// The default back-off with the given cap: real sleeps and random jitter.
Backoff DefaultBackoff(std::chrono::nanoseconds cap);

// True for errors ApplyResources does not retry.
bool IsPermanentError(const Error& err);

// Applies each raw JSON resource in order with server-side apply (field
// manager "qo-cli", forced), retrying other failures with a 2 s cap.
// `resource_for` maps an object's group, version and kind to its resource
// and scope.
struct Mapping {
  kube::GroupVersionResource gvr;
  bool namespaced = true;
};
using Mapper = std::function<Result<Mapping>(const ctx::Ctx&, const kube::GroupVersionKind&)>;
Status ApplyResources(const ctx::Ctx& ctx, const kube::Client& client, const Mapper& mapper,
                      const std::vector<std::string>& raw, const Backoff& backoff);

// A Mapper over the server's discovery (a DiscoveryResourceLookup of its
// own): a kind the server does not serve yet fails, so ApplyResources tries
// it again, and is looked up anew on the next attempt.
Mapper DiscoveryMapper(const kube::Client& client);

// ApplyResources with DiscoveryMapper and DefaultBackoff(2 s). Without a
// deadline on `ctx` the retries end after kDefaultWaitLimit.
Status ApplyResources(const ctx::Ctx& ctx, const kube::Client& client, const std::vector<std::string>& raw);

// How long retries and waits go on when the caller's context has no
// deadline of its own.
inline constexpr std::chrono::minutes kDefaultWaitLimit{15};

// `ctx` when it has a deadline, else a child of it that ends after `limit`.
// Call the returned function when done.
std::pair<ctx::Ctx, ctx::CancelFunc> WithDefaultDeadline(const ctx::Ctx& ctx, std::chrono::nanoseconds limit);

// The host of an ingress value without a leading "https://" ("http://"
// values stay as they are).
std::string GetIngressHost(std::string_view host);

// The ".dockerconfigjson" content for one registry.
std::string PullSecretContent(std::string_view registry, std::string_view username,
                              std::string_view password);

}  // namespace qo::kube_helpers
