// qo-render: qo's command tree with the real work of the render commands, of
// the development runs (project run, stop, simulate and simulation) and of
// the chart commands (kvd, alpha atrium, controlplane connector) installed
// (cmd/qo/rendercmd/program.h): they need libraries that qo keeps out of its
// start. qo hands such a command over to it on the same command line.
#include "cmd/qo/atrium/atrium.h"
#include "cmd/qo/composition/render.h"
#include "cmd/qo/controlplane/connector/connector.h"
#include "cmd/qo/frame.h"
#include "cmd/qo/kvd/kvd.h"
#include "cmd/qo/mirror/mirror.h"
#include "cmd/qo/operation/render.h"
#include "cmd/qo/predictors.h"
#include "cmd/qo/project/run/run.h"
#include "cmd/qo/project/simulation/simulation.h"
#include "cmd/qo/project/stop/stop.h"
#include "cmd/qo/root.h"
#include "cmd/qo/tests/run.h"

int main(int argc, char** argv) {
  qo::cmd::composition::InstallRender();
  qo::cmd::operation::InstallRender();
  qo::cmd::testcmd::InstallRun();
  qo::cmd::mirror::InstallChartCommands();
  qo::cmd::project::run::InstallRun();
  qo::cmd::project::stop::InstallStop();
  qo::cmd::project::simulation::InstallSimulation();
  qo::cmd::kvd::InstallRun();
  qo::cmd::atrium::InstallRun();
  qo::cmd::connector::InstallRun();
  static qo::cmd::Root root;
  qo::cmd::MainOptions options;
  options.help = qo::cmd::HelpPrinter;
  options.root_detail = qo::cmd::RootDetail();
  options.register_predictors = qo::cmd::RegisterPredictors;
  options.release_terminal = [] {
    if (auto p = root.printer) p->ReleaseTerminal();
  };
  qo::cmd::Main(root, std::vector<std::string>(argv + 1, argv + argc), std::move(options));
}
