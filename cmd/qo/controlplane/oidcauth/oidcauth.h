// `qo controlplane oidc-auth aws`: lets the AWS provider of a Space control
// plane reach AWS through web-identity federation. It makes sure the AWS
// account trusts the control planes' OIDC issuer (an IAM OpenID Connect
// provider), creates a role that this control plane's provider tokens may
// assume, attaches a managed policy to it, and writes a ProviderConfig
// naming the role into the control plane. --dry-run prints the equivalent
// aws and kubectl commands instead.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cmd/qo/controlplane/requires/requires.h"
#include "internal/feature/maturity.h"
#include "internal/morvane/context.h"
#include "internal/qoterm/printer.h"
#include "lib/aws/query.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/kube/client.h"

namespace qo::cmd::oidcauth {

// The host of the Morvane OIDC issuer for control planes.
inline constexpr std::string_view kDefaultOIDCProviderName = "oidc.spaces.morvane.io";
// The audience AWS STS expects in web-identity tokens.
inline constexpr std::string_view kSTSAudience = "sts.amazonaws.com";

// The role's trust policy: web identities of the provider `provider_arn`
// whose subject is "mcp:ORG/SUBJECT:provider:provider-aws" (StringLike when
// `subject` ends in "*") and whose audience is STS. Compact JSON, keys
// sorted.
Result<std::string> BuildTrustPolicy(std::string_view provider_arn, std::string_view oidc_provider_name,
                                     std::string_view organization, std::string_view subject);

// The SHA-1 thumbprint (40 lower-case hex digits) of the leaf certificate
// that `name` (a host, optionally with ":port" and a path; port 443 by
// default) presents, verified against the system's roots (SSL_CERT_FILE
// names another bundle).
Result<std::string> GetSHA1Thumbprint(const ctx::Ctx& ctx, std::string_view name);

// The ARN of the account's OpenID Connect provider whose URL is `name`,
// created (with its thumbprint from `thumbprint`) when there is none.
Result<std::string> OidcProvider(const ctx::Ctx& ctx, const aws::IAMClient& iam, std::string_view name,
                                 const std::function<Result<std::string>(const ctx::Ctx&, std::string_view)>& thumbprint);

struct AwsCmd {
  std::string Name;
  std::string Policy;
  std::string OIDCProviderName;
  std::string ProviderConfigName;
  std::string Sub;
  bool Yes = false;
  bool DryRun = false;

  // The current control plane, set by AfterApply.
  struct ControlPlaneRef {
    std::string group;
    std::string name;
  } ctp;

  static void Describe(qo::cli::Schema<AwsCmd>& s);
  std::string Help() const;
  Status AfterApply(const morvane::Context& mctx);
  Status Run(const ctx::Ctx& ctx, const kube::Client& client, const morvane::Context& mctx,
             qoterm::Printer& printer) const;
  Status RunDryRun(const morvane::Context& mctx, qoterm::Printer& printer) const;

 private:
  std::string SubjectName() const { return Sub.empty() ? ctp.name : Sub; }
};

struct Cmd {
  controlplane::SpacesControlPlane requirement;
  AwsCmd AWS;

  static void Describe(qo::cli::Schema<Cmd>& s);
  Status BeforeReset(qo::cli::Node& element, const feature::Maturity& maturity) const;
};

}  // namespace qo::cmd::oidcauth
