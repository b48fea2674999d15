// The cloud Spaces API: Space objects of an organization's namespace,
// served Kubernetes-style on the cloud API endpoint.
//
//   auto spaces = sdk::spaces::NewClient(cfg);
//   auto list = QO_TRY(spaces.List(ctx, "acme", ListOptions{.label_selector = "a=b"}));
//
// Replies outside 2xx are errors: a Kubernetes Status body gives the status
// error of lib/kube (its text is the status message; kube::IsNotFound and
// friends test its reason); any other body gives the cloud API error with
// the HTTP status.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "sdk/apis/morvane/v1alpha1/space.h"
#include "sdk/client.h"
#include "lib/kube/errors.h"

namespace qo::sdk::spaces {

// Options of a listing, as the Kubernetes query parameters of the same names.
struct ListOptions {
  std::string label_selector;
  std::string field_selector;
  bool watch = false;
  bool allow_watch_bookmarks = false;
  std::string resource_version;
  std::string resource_version_match;
  std::optional<int64_t> timeout_seconds;
  int64_t limit = 0;
  std::string continue_;
  std::optional<bool> send_initial_events;
};

struct CreateOptions {
  std::vector<std::string> dry_run;
  std::string field_manager;
  std::string field_validation;
};

struct DeleteOptions {
  std::optional<int64_t> grace_period_seconds;
  std::optional<bool> orphan_dependents;
  std::optional<std::string> propagation_policy;
  std::vector<std::string> dry_run;
};

// The query parameters of options (unset members give none).
Params ToParams(const ListOptions& o);
Params ToParams(const CreateOptions& o);
Params ToParams(const DeleteOptions& o);

// Turns replies outside 2xx into errors (see above); 2xx replies pass
// untouched.
class KubeErrorHandler : public ResponseErrorHandler {
 public:
  Status Handle(Reply& reply) const override;
};

class Client {
 public:
  // A client over a copy of `cfg`'s client with KubeErrorHandler; `cfg` is
  // left unchanged.
  explicit Client(const Config& cfg);

  Result<morvane::v1alpha1::Space> Create(const ctx::Ctx& ctx, std::string_view ns,
                                          const morvane::v1alpha1::Space& space,
                                          const CreateOptions* options = nullptr) const;
  Result<morvane::v1alpha1::SpaceList> List(const ctx::Ctx& ctx, std::string_view ns,
                                            const ListOptions* options = nullptr) const;
  Status Delete(const ctx::Ctx& ctx, std::string_view ns, std::string_view name,
                const DeleteOptions* options = nullptr) const;

 private:
  std::shared_ptr<sdk::Client> uc_;
};

inline Client NewClient(const Config& cfg) { return Client(cfg); }

}  // namespace qo::sdk::spaces
