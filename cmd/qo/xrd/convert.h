// `qo xrd convert`: the CustomResourceDefinitions Crossplane would derive
// from an XRD, written as files so that XRs and claims can be validated
// without a control plane. Needs no project; paths are taken relative to
// the working folder.
#pragma once

#include <string>

#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"

namespace qo::cmd::xrd {

struct ConvertCmd {
  std::string File;
  std::string OutputDir = ".";

  static void Describe(qo::cli::Schema<ConvertCmd>& s);
  Status AfterApply(qo::cli::Context& pctx);
  Status Run(qoterm::Printer& printer);
  std::string Help() const;

 private:
  fs::FsPtr fs;
};

}  // namespace qo::cmd::xrd
