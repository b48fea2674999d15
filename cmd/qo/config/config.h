// `qo config`: the global configuration keys of the configuration file.
#pragma once

#include <string>

#include "internal/feature/maturity.h"
#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"

namespace qo::cmd::config {

// `qo config get`: lists the keys stored in the configuration file.
struct GetCmd {
  Status Run(qoterm::Printer& printer) const;
  std::string Help() const;
};

// `qo config set KEY VALUE`: stores a key (an empty value removes it).
struct SetCmd {
  std::string Key;
  std::string Value;

  static void Describe(qo::cli::Schema<SetCmd>& s);
  // An unknown key lists the valid ones and fails; a boolean key refuses a
  // value other than a boolean or empty; a value already stored is reported
  // without writing. The file is locked from the read to the write.
  Status Run(qoterm::Printer& printer) const;
  std::string Help() const;
};

struct Cmd {
  GetCmd get;
  SetCmd set;

  static void Describe(qo::cli::Schema<Cmd>& s);
  Status BeforeReset(qo::cli::Node& element, const feature::Maturity& maturity) const;
};

}  // namespace qo::cmd::config
