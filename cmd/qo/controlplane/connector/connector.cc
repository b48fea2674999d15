/*
 * Declares the command line of the connector group, which installs Lanyard into a cluster or
 * removes it. Cmd ties the two subcommands together and embeds the requirement they share, while
 * ClusterFlags gives both the same cluster flags. The bodies here only describe arguments and hide
 * commands by maturity.
 */
#include "cmd/qo/controlplane/connector/connector.h"

namespace qo::cmd::connector {

namespace {

constexpr const char* kNamespaceHelp = "Namespace in the control plane where the claims of the cluster will be stored.";
constexpr const char* kClusterNameHelp =
    "Name of the cluster connecting to the control plane. If not provided, the namespace argument value will be used.";

// The flags install and uninstall both declare: --cluster-name and
// --installation-namespace (-n, $LANYARD_NAMESPACE).
template <typename C>
void ClusterFlags(qo::cli::Schema<C>& s) {
  // C needs members of exactly these names, since the flags are bound through pointers to them; a
  // struct without them does not compile.
  s.Flag(&C::cluster_name, "cluster-name").Help(kClusterNameHelp);
  s.Flag(&C::installation_namespace, "installation-namespace")
      .Short('n')
      .EnvUnprefixed({"LANYARD_NAMESPACE"})
      .Default("kube-system")
      .Help("Kubernetes namespace for Lanyard. Default is kube-system.");
}

}  // namespace

void InstallCmd::Describe(qo::cli::Schema<InstallCmd>& s) {
  // Declared before namespace, so the control plane's name is the first positional argument.
  // Uninstall takes the namespace alone.
  s.Arg(&InstallCmd::name, "name").Predictor("ctps").Help("Name of control plane.");
  s.Arg(&InstallCmd::namespace_, "namespace").Help(kNamespaceHelp);
  s.Embed(&InstallCmd::params);
  s.Flag(&InstallCmd::token, "token").Help("API token used to authenticate. If not provided, a new token will be created.");
  ClusterFlags(s);
  s.Flag(&InstallCmd::control_plane_secret, "control-plane-secret")
      .Help("Name of the secret that contains the kubeconfig for a control plane.");
}

void UninstallCmd::Describe(qo::cli::Schema<UninstallCmd>& s) {
  s.Arg(&UninstallCmd::namespace_, "namespace").Help(kNamespaceHelp);
  ClusterFlags(s);
}

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Embed(&Cmd::requirement);
  s.Cmd(&Cmd::Install, "install").Help("Install lanyard into an App Cluster.");
  s.Cmd(&Cmd::Uninstall, "uninstall").Help("Uninstall lanyard from an App Cluster.");
}

Status Cmd::BeforeReset(qo::cli::Node& element, const feature::Maturity& maturity) const {
  return feature::HideMaturity(element, maturity);
}

}  // namespace qo::cmd::connector
