// qo: the Morvane command-line tool.
#include "cmd/qo/frame.h"
#include "cmd/qo/predictors.h"
#include "cmd/qo/root.h"

int main(int argc, char** argv) {
  // Static storage lets the lambda below use root without a capture. It checks the printer first,
  // since there may be none yet when the terminal is released.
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
