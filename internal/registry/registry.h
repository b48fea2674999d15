// Where the Space commands pull the Spaces chart and images from, and the
// credentials for it.
//
//   struct InitCmd {
//     registry::AuthorizedFlags registry;
//     static void Describe(cli::Schema<InitCmd>& s) { s.Embed(&InitCmd::registry); }
//     Status AfterApply() { QO_TRY(registry.AfterApply()); ... }
//   };
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/input/input.h"
#include "internal/morvane/flags.h"
#include "lib/cli/parser.h"
#include "lib/errors/errors.h"

namespace qo::registry {

// The maker's package registry.
inline constexpr std::string_view kRegistryHost = "xpkg.morvane.io";
// The repository of the Spaces artifacts on it, written without scheme.
inline constexpr std::string_view kDefaultRepository = "xpkg.morvane.io/spaces-artifacts";
inline constexpr std::string_view kDefaultEndpoint = "https://xpkg.morvane.io";

// --registry-repository and --registry-endpoint (both hidden).
struct Flags {
  // An OCI registry reference without scheme ("host/path").
  std::string Repository;
  morvane::URLFlag Endpoint;

  static void Describe(qo::cli::Schema<Flags>& s);
  // The endpoint's text, scheme included.
  std::string EndpointText() const { return Endpoint.String(); }
  bool IsDefaultRepository() const { return Repository == kDefaultRepository; }
};

// The location flags plus --token-file, --registry-username and
// --registry-password.
struct AuthorizedFlags {
  Flags flags;
  // Path of a JSON file {"accessId": "...", "token": "..."}.
  std::string TokenFile;
  std::string Username;
  std::string Password;
  // Asks for missing credentials; the terminal's when null.
  std::shared_ptr<input::Prompter> prompter;

  static void Describe(qo::cli::Schema<AuthorizedFlags>& s);

  // Completes Username and Password: a given user name is kept with the
  // given password; otherwise the token file's "accessId" and "token" are
  // taken ("token file is invalid" when either is empty). Without any of the
  // three, the maker's registry fails with "--token-file is required" and
  // any other registry is asked for "Username" and "Password" (the second
  // without echo). Changes nothing in a cluster.
  Status AfterApply();
};

}  // namespace qo::registry
