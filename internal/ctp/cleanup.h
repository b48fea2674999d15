// Removal of an end-to-end test's Crossplane resources from a development
// control plane: the claim, composite and managed objects that carry the
// test annotation, what they reference, and everything of those kinds that
// is already being deleted, deleted on a 2-second tick until they are gone
// or the time limit ends, with a report per resource.
//
//   auto result = QO_TRY(cp->Cleanup(ctx, {ctp::WithCleanupTimeout(600s),
//                                          ctp::WithCleanupAnnotation("cli.morvane.io/e2etest")}));
//   if (result->RemainingCount > 0) ...
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/async/async.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/kube/client.h"

namespace qo::ctp {

inline constexpr std::string_view kDefaultCleanupAnnotation = "cli.morvane.io/e2etest";
inline constexpr std::string_view kFindingTitle = "Finding test resources";
inline constexpr std::string_view kStatusDeleted = "Deleted";
inline constexpr std::string_view kStatusPending = "Pending";
inline constexpr std::string_view kStatusFailed = "Failed";

// One resource of a cleanup report.
struct GenericResource {
  kube::GroupVersionKind GVK;
  std::string Name;
  std::string Namespace;     // empty for cluster-scoped objects
  std::string ExternalName;  // set only when looked at after the time ran out
  std::string Status;        // "Deleted", "Pending", "Failed", or empty
  std::string Message;
};

struct CleanupResult {
  int DeletedCount = 0;
  int RemainingCount = 0;
  std::vector<GenericResource> Resources;
  std::vector<Error> Errors;
  int Attempts = 0;
};

// The payload of a failed search's error: the result listing what was found
// before the failure (qo::As<CleanupFailure>(err)->result).
struct CleanupFailure : ErrorPayload {
  explicit CleanupFailure(std::shared_ptr<CleanupResult> r) : result(std::move(r)) {}
  std::shared_ptr<CleanupResult> result;
};

struct CleanupConfig {
  std::chrono::milliseconds timeout = std::chrono::seconds(300);
  async::EventChannel* event_channel = nullptr;
  std::string annotation = std::string(kDefaultCleanupAnnotation);
  std::function<void(const std::vector<GenericResource>&)> pre_cleanup_fn;
  // The interval of deletion passes (2 s; shorter in tests).
  std::chrono::milliseconds tick = std::chrono::seconds(2);
};
using CleanupOption = std::function<void(CleanupConfig&)>;

CleanupOption WithCleanupTimeout(std::chrono::milliseconds timeout);
CleanupOption WithCleanupAnnotation(std::string annotation);
CleanupOption WithCleanupEventChannel(async::EventChannel* channel);
CleanupOption WithPreCleanupFunc(std::function<void(const std::vector<GenericResource>&)> fn);
// For tests: the interval between deletion passes.
CleanupOption WithCleanupTick(std::chrono::milliseconds tick);

// The cleanup through `client`. A failed search gives the result listing
// what was found so far together with the error "failed to find test
// resources: ..."; a time-out gives a report without an error (judge it by
// RemainingCount and the statuses).
Result<std::shared_ptr<CleanupResult>> CleanupHelper(const ctx::Ctx& ctx, const kube::Client& client,
                                                     const std::vector<CleanupOption>& options);

}  // namespace qo::ctp
