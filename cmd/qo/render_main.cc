// qo-render: qo's command tree with the render commands' real work
// installed (cmd/qo/rendercmd/program.h). qo hands a render over to it on
// the same command line.
#include "cmd/qo/composition/render.h"
#include "cmd/qo/frame.h"
#include "cmd/qo/mirror/mirror.h"
#include "cmd/qo/operation/render.h"
#include "cmd/qo/predictors.h"
#include "cmd/qo/root.h"
#include "cmd/qo/tests/run.h"

int main(int argc, char** argv) {
  qo::cmd::composition::InstallRender();
  qo::cmd::operation::InstallRender();
  qo::cmd::testcmd::InstallRun();
  qo::cmd::mirror::InstallChartCommands();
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
