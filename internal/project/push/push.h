// Publishing a project build: every function of the project as a
// multi-architecture index in its own repository, then the configuration
// package in the project's repository, all under one tag.
//
//   auto pusher = NewPusher({PushWithMorvaneContext(&c), PushWithAuthKeychain(c.RegistryKeychain()),
//                            PushWithMaxConcurrency(8)});
//   name::Tag pushed = QO_TRY(pusher->Push(ctx, project, images, {PushWithTag("v0.1.0")}));
//
// Repositories on the Morvane registry are made to exist through the cloud
// API first (private unless asked otherwise), unless the profile is a
// robot's: robots cannot manage repositories, so their pushes go straight to
// the registry.
//
// Ordering: inside every repository all blobs are uploaded before any
// manifest, and the tag is written last; the configuration is pushed only
// after every function succeeded. A failed push therefore never leaves a tag
// that points at missing content, and never a configuration whose function
// dependencies are absent. Nothing that was written before a failure is
// removed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/async/async.h"
#include "internal/morvane/context.h"
#include "internal/project/builder/builder.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/oci/authn/authn.h"
#include "lib/oci/name/name.h"
#include "lib/oci/remote/transport.h"
#include "lib/oci/v1/v1.h"
#include "pkg/apis/project/v2alpha1/project.h"

namespace qo::project::push {

namespace v1 = qo::oci::v1;
namespace v2alpha1 = qo::project::v2alpha1;
using builder::ImageTagMap;

// The registry host DetermineRepository uses for a project on the Morvane
// registry when no organization is known: the package never leaves the
// workstation's development registry.
inline constexpr std::string_view kLocalRegistryHost = "localhost";

// Event titles.
inline constexpr std::string_view kEnsuringRepository = "Ensuring repository exists";

// The settings of one Push call.
struct PushOptions {
  async::EventChannel* event_chan = nullptr;
  // Default: "v0.0.0-<seconds since the Unix epoch at the start of the call>".
  std::string tag;
  bool create_public_repositories = false;
};
using PushOption = std::function<void(PushOptions&)>;
PushOption PushWithEventChannel(async::EventChannel* ch);
PushOption PushWithTag(std::string tag);
PushOption PushWithCreatePublicRepositories(bool pub);

class Pusher {
 public:
  virtual ~Pusher() = default;
  // Pushes `images` (the configuration under "<repository>:configuration"
  // of the project's repository, function images under their own
  // repositories) and returns the configuration's pushed tag. Errors are
  // listed beside each step in push.cc; the first failing function ends
  // the push before the configuration is written.
  virtual Result<name::Tag> Push(const ctx::Ctx& ctx, const v2alpha1::Project& project, const ImageTagMap& images,
                                 const std::vector<PushOption>& options = {}) const = 0;
};

// The pusher's settings, edited by the options of NewPusher.
struct RealPusherOptions {
  // May be absent: then no repository counts as a Morvane repository. Must
  // outlive the pusher.
  const morvane::Context* qo_ctx = nullptr;
  authn::KeychainPtr keychain;
  remote::TransportOptions transport;
  // Function repositories pushed at once; 0 counts as 1.
  unsigned max_concurrency = 8;
};
using PusherOption = std::function<void(RealPusherOptions&)>;
PusherOption PushWithMorvaneContext(const morvane::Context* c);
PusherOption PushWithTransport(remote::TransportOptions transport);
PusherOption PushWithAuthKeychain(authn::KeychainPtr keychain);
PusherOption PushWithMaxConcurrency(unsigned n);

std::unique_ptr<Pusher> NewPusher(const std::vector<PusherOption>& options = {});

// An ImageTagMap split into the configuration image (tagged
// "<repository>:configuration") and the other images grouped by the
// repository of their tag.
struct SortedImages {
  v1::ImagePtr configuration;
  // By repository name in full ("registry/path"), with its parsed form.
  struct Function {
    name::Repository repository;
    std::vector<v1::ImagePtr> images;
  };
  std::map<std::string, Function> functions;
};
// Errors: "failed to construct configuration tag: CAUSE", "failed to find
// configuration image" (also when the images were built for another
// repository), "failed to parse image tag %q: CAUSE".
Result<SortedImages> SortImages(const ImageTagMap& images, std::string_view repository);

// The repository a development run pushes to: the override when given (on
// the Morvane registry it must belong to the current organization), else
// the project's own, moved into the current organization when it lies on
// the Morvane registry (onto kLocalRegistryHost without an organization).
// Errors: "failed to parse repository: CAUSE", "specified repository does
// not belong to your current organization; use `qo profile use` to select
// a different organization", and ParseRepository's.
Result<std::string> DetermineRepository(const morvane::Context& c, const v2alpha1::Project& project,
                                        std::string_view override_repository);

// Whether `repo` lies on the Morvane registry of `c` (false without `c`):
// its registry's host, port aside, is the registry endpoint's host.
bool IsMorvaneRepository(const morvane::Context* c, const name::Repository& repo);

}  // namespace qo::project::push
