// Hidden settings of the commands that make local development control
// planes: where the KVD and ingress-nginx charts come from (a mirror, or a
// test's own registry).
#pragma once

#include <string>

#include "internal/ctp/local.h"
#include "lib/cli/parser.h"

namespace qo::cmd::project {

struct LocalChartFlags {
  std::string KVDChartRepository;
  std::string IngressChartRepository;

  static void Describe(qo::cli::Schema<LocalChartFlags>& s) {
    s.Flag(&LocalChartFlags::KVDChartRepository, "kvd-chart-repository")
        .Hidden()
        .Env({"QO_KVD_CHART_REPOSITORY"})
        .Help("Chart repository of KVD for local development control planes.");
    s.Flag(&LocalChartFlags::IngressChartRepository, "ingress-chart-repository")
        .Hidden()
        .Env({"QO_INGRESS_CHART_REPOSITORY"})
        .Help("Chart repository of ingress-nginx for local development control planes.");
  }
  // Hands the values that were given to the local control plane settings.
  void Apply() const {
    if (!KVDChartRepository.empty()) ctp::LocalSettings().kvd_chart_repo = KVDChartRepository;
    if (!IngressChartRepository.empty()) ctp::LocalSettings().ingress_chart_repo = IngressChartRepository;
  }
};

}  // namespace qo::cmd::project
