// `qo profile`: lists, shows, creates, renames, deletes and switches the
// profiles of the configuration file. `use` also restores the kubeconfig
// context last chosen with `qo ctx` under the profile.
#pragma once

#include <string>

#include "internal/morvane/context.h"
#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"

namespace qo::cmd::profilecmd {

struct CurrentCmd {
  // The default profile (not --profile) as indented JSON, secrets redacted.
  Status Run(morvane::Context& c, qoterm::Printer& printer) const;
  std::string Help() const;
};

struct ListCmd {
  Status Run(qoterm::Printer& printer, morvane::Context& c) const;
  std::string Help() const;
};

struct UseCmd {
  std::string Name;
  static void Describe(qo::cli::Schema<UseCmd>& s);
  // Makes the profile the default, then writes the kubeconfig of its stored
  // ctx path (when there is one) through the kubeconfig writer.
  Status Run(const qo::ctx::Ctx& ctx, morvane::Context& c, const morvane::Flags& flags,
             qoterm::Printer& printer) const;
  std::string Help() const;
};

struct ViewCmd {
  Status Run(qoterm::Printer& printer, morvane::Context& c) const;
  std::string Help() const;
};

struct SetCmd {
  std::string Key;
  std::string Value;
  static void Describe(qo::cli::Schema<SetCmd>& s);
  Status Run(morvane::Context& c) const;
  std::string Help() const;
};

struct CreateCmd {
  std::string Name;
  bool Use = true;
  std::string Type = "cloud";
  static void Describe(qo::cli::Schema<CreateCmd>& s);
  Status AfterApply(const morvane::Flags& flags, morvane::Context& c) const;
  Status Run(const morvane::Flags& flags, morvane::Context& c) const;
  std::string Help() const;
};

struct DeleteCmd {
  std::string Name;
  static void Describe(qo::cli::Schema<DeleteCmd>& s);
  Status Run(morvane::Context& c) const;
  std::string Help() const;
};

struct RenameCmd {
  std::string From;
  std::string To;
  static void Describe(qo::cli::Schema<RenameCmd>& s);
  Status Run(morvane::Context& c) const;
  std::string Help() const;
};

struct Cmd {
  morvane::RequiresContextAllowMissingProfile requirer;
  CurrentCmd current;
  ListCmd list;
  UseCmd use;
  ViewCmd view;
  SetCmd set;
  CreateCmd create;
  DeleteCmd delete_;
  RenameCmd rename;

  static void Describe(qo::cli::Schema<Cmd>& s);
  // Binds the connection flags for `create` and `use`.
  Status AfterApply(qo::cli::Context& ctx) const;
};

}  // namespace qo::cmd::profilecmd
