/*
 * Declares the connection flags to the parser and turns the decoded values back into JSON.
 * Describe ties each field to its flag name and environment variable, and URL flags are decoded
 * through ParseURL, so a malformed one is refused on the command line. MarshalJSON then writes the
 * values that were set, relying on URLFlag::String being empty for a URL that wasn't given.
 */
#include "internal/morvane/flags.h"

#include "lib/http/url.h"

namespace qo::morvane {

Result<boost::urls::url> ParseURL(std::string_view text) { return http::Parse(text); }

// On a parse failure QO_TRY returns before the assignment, so an earlier value stays as it was.
Status URLFlag::Decode(std::string_view text) {
  value = QO_TRY(ParseURL(text));
  return Ok();
}

std::string URLFlag::String() const { return value ? std::string(value->buffer()) : std::string(); }

void KubeFlags::Describe(qo::cli::Schema<KubeFlags>& s) {
  s.Flag(&KubeFlags::Kubeconfig, "kubeconfig").Type("existingfile").Help("Override default kubeconfig path.");
  s.Flag(&KubeFlags::Context, "kubecontext").Help("Override default kubeconfig context.");
}

void Flags::Describe(qo::cli::Schema<Flags>& s) {
  s.Flag(&Flags::Domain, "domain")
      .Env({"QO_DOMAIN"})
      .Help("Root Morvane domain. Overrides the current profile's domain.");
  s.Flag(&Flags::Profile, "profile").Env({"QO_PROFILE"}).Predictor("profiles").Help("Profile used to execute command.");
  // Still accepted, and used as the organization when no organization is given.
  s.Flag(&Flags::Account, "account").Short('a').Env({"QO_ACCOUNT"}).Help("Deprecated. Use organization instead.");
  s.Flag(&Flags::Organization, "organization")
      .Aliases({"org"})
      .Env({"QO_ORGANIZATION"})
      .Help("Organization used to execute command. Overrides the current profile's organization.");
  s.Flag(&Flags::CABundle, "ca-bundle")
      .Env({"QO_CA_BUNDLE"})
      .Help("Path to CA bundle file to prepend to existing CAs");
  s.Flag(&Flags::InsecureSkipTLSVerify, "insecure-skip-tls-verify")
      .Env({"QO_INSECURE_SKIP_TLS_VERIFY"})
      .Help("[INSECURE] Skip verifying TLS certificates.");
  // Each use adds one, so "-d --debug" gives 2, the level from which Kubernetes client lines are
  // logged too.
  s.Flag(&Flags::Debug, "debug")
      .Short('d')
      .Type("counter")
      .Env({"QO_DEBUG"})
      .Help("[INSECURE] Run with debug logging. Repeat to increase verbosity. Output might contain confidential data "
            "like tokens.");
  // The endpoint overrides are hidden, and their variables are read under exactly these names,
  // without the QO_ that the others carry.
  s.Flag(&Flags::APIEndpoint, "override-api-endpoint")
      .Hidden()
      .EnvUnprefixed({"OVERRIDE_API_ENDPOINT"})
      .Help("Overrides the default API endpoint.");
  s.Flag(&Flags::AuthEndpoint, "override-auth-endpoint")
      .Hidden()
      .EnvUnprefixed({"OVERRIDE_AUTH_ENDPOINT"})
      .Help("Overrides the default auth endpoint.");
  s.Flag(&Flags::ProxyEndpoint, "override-proxy-endpoint")
      .Hidden()
      .EnvUnprefixed({"OVERRIDE_PROXY_ENDPOINT"})
      .Help("Overrides the default proxy endpoint.");
  s.Flag(&Flags::RegistryEndpoint, "override-registry-endpoint")
      .Hidden()
      .EnvUnprefixed({"OVERRIDE_REGISTRY_ENDPOINT"})
      .Help("Overrides the default registry endpoint.");
  s.Flag(&Flags::AccountsEndpoint, "override-accounts-endpoint")
      .Hidden()
      .EnvUnprefixed({"OVERRIDE_ACCOUNTS_ENDPOINT"})
      .Help("Overrides the default accounts endpoint.");
  // Adds the kubeconfig flags beside the rest, so they're given as --kubeconfig and --kubecontext
  // with no group name in front.
  s.Embed(&Flags::Kube);
}

json::OrderedValue Flags::MarshalJSON() const {
  // Keys come out in the order they're added, so moving the statements below changes the output,
  // which the tests compare as exact text.
  json::OrderedValue out = json::OrderedValue::object();
  // Drops empty text, so a flag given an empty value looks the same as one not given.
  auto text = [&out](const char* key, const std::string& v) {
    if (!v.empty()) out[key] = v;
  };
  text("domain", Domain.String());
  text("profile", Profile);
  text("account", Account);
  text("organization", Organization);
  if (InsecureSkipTLSVerify) out["insecure_skip_tls_verify"] = true;
  if (Debug != 0) out["debug"] = Debug;
  text("override_api_endpoint", APIEndpoint.String());
  text("override_auth_endpoint", AuthEndpoint.String());
  text("override_proxy_endpoint", ProxyEndpoint.String());
  text("override_registry_endpoint", RegistryEndpoint.String());
  return out;
}

}  // namespace qo::morvane
