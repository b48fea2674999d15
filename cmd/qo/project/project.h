// `qo project`: the commands that manage development projects.
#pragma once

#include "cmd/qo/project/ai/ai.h"
#include "cmd/qo/project/build/build.h"
#include "cmd/qo/project/initialize/initialize.h"
#include "cmd/qo/project/push/push.h"
#include "cmd/qo/project/run/run.h"
#include "cmd/qo/project/simulation/simulation.h"
#include "cmd/qo/project/stop/stop.h"
#include "cmd/qo/project/move/move.h"
#include "cmd/qo/project/upgrade/upgrade.h"
#include "lib/cli/parser.h"

namespace qo::cmd::project {

// Groups the project subcommands, one field for each. A new subcommand needs its header, a field
// here and an entry in Describe, which ties the field to the word the user types; the field name
// alone registers nothing.
struct Cmd {
  initialize::Cmd init;
  build::Cmd build;
  push::Cmd push;
  run::Cmd run;
  stop::Cmd stop;
  upgrade::Cmd upgrade;
  move::Cmd move;
  // Both come from the simulation namespace but are separate entries: `qo project simulate` is
  // CreateCmd itself, while `qo project simulation` is the command that manages simulations.
  simulation::CreateCmd simulate;
  simulation::Cmd simulation;
  ai::Cmd ai;

  // The literal names are the command-line interface, so changing one breaks existing calls even
  // when the field keeps its name.
  static void Describe(qo::cli::Schema<Cmd>& s) {
    s.Cmd(&Cmd::init, "init").Help("Initialize a new project.");
    s.Cmd(&Cmd::build, "build").Help("Build a project into a Crossplane package.");
    s.Cmd(&Cmd::push, "push").Help("Push a project's packages to the Morvane Marketplace.");
    s.Cmd(&Cmd::run, "run").Help("Run a project on a development control plane for testing.");
    s.Cmd(&Cmd::stop, "stop").Help("Tear down a development control plane started by the run command.");
    s.Cmd(&Cmd::upgrade, "upgrade").Help("Upgrade a project to a newer API version.");
    s.Cmd(&Cmd::move, "move").Help("Update the repository for a project");
    s.Cmd(&Cmd::simulate, "simulate").Help("Run a project as a simulation against an existing control plane.");
    s.Cmd(&Cmd::simulation, "simulation").Help("Manage project simulations.");
    s.Cmd(&Cmd::ai, "ai").Help("Generate AI tooling for a project.");
  }
};

}  // namespace qo::cmd::project
