// What a Space needs in its cluster before the Spaces chart can run, chosen
// by the Spaces version and the enabled features, and how each is
// installed:
//
//   auto m = QO_TRY(prerequisites::New(rest, cloud, features, "1.15.2", printer));
//   auto status = QO_TRY(m->Check());
//   for (auto* p : status.NotInstalled) QO_TRY(p->Install());
//
// Every chart is pulled from its public repository, or, when
// QO_PREREQUISITE_CHART_REPOSITORY is set, from that OCI repository (a mirror
// holding every prerequisite chart under its name).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/qo/space/defaults/defaults.h"
#include "cmd/qo/space/features/features.h"
#include "internal/install/install.h"
#include "internal/qoterm/printer.h"
#include "lib/errors/errors.h"
#include "lib/kube/client.h"
#include "lib/kube/kubeconfig/client_config.h"

namespace qo::cmd::space::prerequisites {

class Prerequisite {
 public:
  virtual ~Prerequisite() = default;
  virtual std::string GetName() const = 0;
  // Installs unless IsInstalled already reports true.
  virtual qo::Status Install() = 0;
  virtual Result<bool> IsInstalled() = 0;
};

struct InstallStatus {
  // In the manager's order.
  std::vector<Prerequisite*> NotInstalled;
};

class Manager {
 public:
  explicit Manager(std::vector<std::unique_ptr<Prerequisite>> prereqs) : prereqs_(std::move(prereqs)) {}
  // Reads the cluster on every call; the first error ends the check.
  Result<InstallStatus> Check() const;
  const std::vector<std::unique_ptr<Prerequisite>>& List() const { return prereqs_; }

 private:
  std::vector<std::unique_ptr<Prerequisite>> prereqs_;
};

// How long and how often the installs poll what they wait for.
struct WaitBounds {
  std::chrono::milliseconds interval{2000};
  std::chrono::milliseconds limit{600000};
};

// A chart whose presence is told by one CustomResourceDefinition.
struct ChartSpec {
  std::string name;  // chart, release and display name
  std::string version;
  std::string namespace_;
  std::string repo_url;
  install::Values values;
  std::string crd;
  bool wait = false;
  // The label value of app.kubernetes.io/name of the operator pod waited
  // for after the install; empty for none.
  std::string pod_name;
};

class ChartPrerequisite : public Prerequisite {
 public:
  ChartPrerequisite(ChartSpec spec, std::unique_ptr<install::Manager> mgr, kube::Client client,
                    qoterm::Printer* printer)
      : spec_(std::move(spec)), mgr_(std::move(mgr)), client_(std::move(client)), printer_(printer) {}
  std::string GetName() const override { return spec_.name; }
  qo::Status Install() override;
  Result<bool> IsInstalled() override;
  const ChartSpec& Spec() const { return spec_; }
  WaitBounds wait;

 private:
  qo::Status WaitForPod();
  ChartSpec spec_;
  std::unique_ptr<install::Manager> mgr_;
  kube::Client client_;
  qoterm::Printer* printer_;
};

// A Crossplane provider package installed on KVD.
struct ProviderSpec {
  std::string name;      // "provider-kubernetes"
  std::string package;   // the full package reference
  std::string crd;       // tells it is installed
  std::string provider;  // the Provider object's name
  std::string config_group, config_version;
};

class ProviderPrerequisite : public Prerequisite {
 public:
  ProviderPrerequisite(ProviderSpec spec, kube::Client client) : spec_(std::move(spec)), client_(std::move(client)) {}
  std::string GetName() const override { return spec_.name; }
  qo::Status Install() override;
  Result<bool> IsInstalled() override;
  WaitBounds wait;

 private:
  ProviderSpec spec_;
  kube::Client client_;
};

// The specifications of every chart prerequisite, by display name:
// "kevard-crossplane", "cert-manager", "opentelemetry-operator",
// "cloudnative-pg".
ChartSpec ChartSpecFor(std::string_view name);
ProviderSpec ProviderSpecFor(std::string_view name);

// The list for `version` (one leading "v" allowed): KVD and its two
// providers before 1.7.0, cert-manager always, ingress-nginx before 1.16.0
// (a load balancer only when `cloud` asks for public ingress), and the
// operators of the enabled features.
Result<std::unique_ptr<Manager>> New(const kubeconfig::RestConfig& config,
                                     const std::optional<defaults::CloudConfig>& cloud, const features::Flags& flags,
                                     std::string_view version, qoterm::Printer& printer);

}  // namespace qo::cmd::space::prerequisites
