// The connection flags every command that talks to the platform embeds.
//
// Each flag is read from the command line, else from its environment
// variable, else left empty; defaults are applied when the `Context` is
// built (context.h), not by the parser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "lib/cli/parser.h"
#include "lib/errors/errors.h"
#include "lib/json/json.h"

namespace qo::morvane {

// A URL given on the command line. Decoding rejects what Go's url.Parse
// rejects (control characters, bad escapes, a bad port, a missing scheme
// before ":").
struct URLFlag {
  std::optional<boost::urls::url> value;

  Status Decode(std::string_view text);
  bool empty() const { return !value.has_value(); }
  // The URL's text; empty when not given.
  std::string String() const;
};

// Parses `text` as a URL the way the flags do.
Result<boost::urls::url> ParseURL(std::string_view text);

struct KubeFlags {
  // --kubeconfig: an existing file.
  std::string Kubeconfig;
  // --kubecontext.
  std::string Context;

  static void Describe(qo::cli::Schema<KubeFlags>& s);
};

struct Flags {
  URLFlag Domain;
  std::string Profile;
  std::string Account;
  std::string Organization;
  std::string CABundle;
  bool InsecureSkipTLSVerify = false;
  int Debug = 0;
  URLFlag APIEndpoint;
  URLFlag AuthEndpoint;
  URLFlag ProxyEndpoint;
  URLFlag RegistryEndpoint;
  URLFlag AccountsEndpoint;
  KubeFlags Kube;

  static void Describe(qo::cli::Schema<Flags>& s);

  // "domain", "profile", "account", "organization",
  // "insecure_skip_tls_verify", "debug" and the "override_*_endpoint" members
  // of the API, auth, proxy and registry endpoints, each only when set. The
  // CA bundle, the accounts endpoint and the kubeconfig flags are left out.
  json::OrderedValue MarshalJSON() const;
};

}  // namespace qo::morvane
