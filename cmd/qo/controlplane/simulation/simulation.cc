/*
 * Creates, deletes and lists simulations of a control plane. Cmd::AfterApply refuses to run inside
 * a control plane and binds the kube client that the subcommands' Run methods receive; each
 * subcommand's own AfterApply then settles which group to use. Creating is the long path: check
 * the source, start the simulation, wait until it accepts changes, apply the change set to the
 * simulated copy, wait for completion, collect the differences and only then write the report. The
 * steps share one run object and one context, and a failure in any of them reaches a single place
 * that decides whether the simulation is deleted.
 */
#include "cmd/qo/controlplane/simulation/simulation.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <sstream>

#include "cmd/qo/cloudcmd/cloudcmd.h"
#include "internal/diff/printer.h"
#include "internal/kube/config.h"
#include "internal/simulation/changeset.h"
#include "internal/simulation/run.h"
#include "lib/fs/fs.h"
#include "lib/gofmt/sprintf.h"
#include "lib/json/record.h"
#include "lib/kube/errors.h"

namespace qo::cmd::simulation {

namespace sim = qo::simulation;

namespace {

// Create uses this only to check that the source control plane exists; the simulations themselves
// are addressed through sim::kSimulations.
const kube::GroupVersionResource kControlPlanes{"spaces.morvane.io", "v1beta1", "controlplanes"};

constexpr const char* kGroupHelp =
    "The group that the simulation is contained in. This defaults to the group specified in the current context";

// How long the simulated control plane may take to accept changes.
constexpr std::chrono::seconds kStartTimeout{300};
// What the completion wait allows beyond the simulation's own duration.
constexpr std::chrono::seconds kCompleteSlack{60};
// How long deleting an interrupted simulation may take.
constexpr std::chrono::seconds kCleanupTimeout{30};

// Standard input up to its end. The read also ends with `ctx`: a change set
// typed in on a terminal blocks the read, and an interrupt must still let
// the command delete the simulation it made.
Result<std::string> ReadStdin(const ctx::Ctx& ctx) {
  std::string out;
  char buf[65536];
  while (true) {
    // Waits without a timeout on both standard input and the context's descriptor, so whichever
    // becomes ready first ends the wait.
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {ctx.WaitFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail("unable to read standard input");
    }
    // This must come before the read: if only the context woke the poll, no input is ready and the
    // read would block. When both are ready, the cancellation wins and the bytes read so far are
    // dropped.
    QO_TRY(ctx.Check());
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      // A signal, or a non-blocking input with nothing to give yet, is no failure; the loop goes
      // back to waiting in poll.
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail("unable to read standard input");
    }
    // Zero bytes is the end of the input, and the only way to return a result. Empty input gives
    // an empty string, not an error.
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

// The order must match the values returned by ExtractFields, since the table pairs headers and
// fields by position.
const std::vector<std::string> kSimulationHeaders = {"GROUP",     "NAME",  "SOURCE", "SIMULATED",
                                                     "ACCEPTING-CHANGES", "STATE", "AGE"};

std::vector<std::string> ExtractFields(const spaces::v1alpha1::Simulation& s, const gofmt::Time& now) {
  std::string age;
  // A simulation without a creation timestamp keeps an empty AGE cell.
  if (s.metadata.creation_timestamp.time) age = cloudcmd::Age(*s.metadata.creation_timestamp.time, now);
  // One condition fills two columns: its status goes under ACCEPTING-CHANGES and its reason under
  // STATE. A finished simulation therefore shows "False" and "SimulationComplete".
  auto cond = s.status.GetCondition("AcceptingChanges");
  return {s.metadata.namespace_,
          s.metadata.name,
          s.spec.control_plane_name,
          s.status.simulated_control_plane_name.value_or(""),
          cond.status,
          cond.reason,
          age};
}

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Embed(&Cmd::requirement);
  s.Cmd(&Cmd::Create, "create").Help("Start a new control plane simulation and wait for the results.");
  s.Cmd(&Cmd::Delete, "delete").Help("Delete a control plane simulation.");
  s.Cmd(&Cmd::List, "list").Help("List control plane simulations for the account.");
}

std::string Cmd::Help() const {
  return "Manage control plane simulations.\n\n"
         "A simulation makes a copy of a control plane, applies a set of changes to the copy and reports which "
         "resources the changes would create, delete or alter. The control plane itself is never touched.\n\n"
         "Examples:\n\n"
         "    # Simulate the changes in ./changes against the control plane my-ctp.\n"
         "    qo controlplane simulation create my-ctp --changeset=./changes\n\n"
         "    # List the simulations of the current group.\n"
         "    qo controlplane simulation list\n\n"
         "    # Delete a simulation.\n"
         "    qo controlplane simulation delete my-ctp-abc12\n";
}

Status Cmd::BeforeReset(qo::cli::Node& element, const feature::Maturity& maturity) const {
  return feature::HideMaturity(element, maturity);
}

// The scope is checked before the client is built, so a control plane context fails with the hint
// about 'qo ctx ..' and not with a later lookup error.
Status Cmd::AfterApply(qo::cli::Context& ctx, const morvane::Context& mctx) const {
  if (!mctx.GetCurrentSpaceContextScope().control_plane.empty()) {
    return Fail(
        "cannot access simulations from inside a control plane context. Use 'qo ctx ..' to go up to the group "
        "context");
  }
  auto client = mctx.BuildCurrentContextClient();
  if (!client) return Fail(Wrap(client.error(), "unable to get kube client"));
  ctx.Bind<kube::Client>(std::make_shared<kube::Client>(std::move(*client)));
  return Ok();
}

void CreateCmd::Describe(qo::cli::Schema<CreateCmd>& s) {
  s.Embed(&CreateCmd::requirement);
  s.Arg(&CreateCmd::SourceName, "source-name").Required().Help("Name of source control plane.");
  s.Flag(&CreateCmd::Group, "group")
      .Short('g')
      .Help("The control plane group that the control plane is contained in. This defaults to the group specified "
            "in the current context");
  s.Flag(&CreateCmd::SimulationName, "simulation-name").Short('n').Help("The name of the simulation resource");
  s.Flag(&CreateCmd::Changeset, "changeset")
      .Short('f')
      .Required()
      .Help("Path to the resources that will be applied as part of the simulation. Can either be a single file or a "
            "directory");
  s.Flag(&CreateCmd::Recursive, "recursive")
      .Short('r')
      .Default("false")
      .Help("Process the directory used in -f, --changeset recursively.");
  // This default and the 60 seconds in the field's initializer state the same value and should
  // change together.
  s.Flag(&CreateCmd::CompleteAfter, "complete-after")
      .Default("60s")
      .Help("The maximum amount of time the simulated control plane should run before ending the simulation");
  s.Flag(&CreateCmd::FailOn, "fail-on")
      .Default("none")
      .Enum({"none", "difference"})
      .Help("Fail and exit with a code of '1' if a certain condition is met");
  s.Flag(&CreateCmd::Output, "output")
      .Short('o')
      .Help("Output the results of the simulation to the provided file. Defaults to standard out if not specified");
  s.Flag(&CreateCmd::Wait, "wait")
      .Default("true")
      .Help("Wait for the simulation to complete. If set to false, the command will exit immediately after the "
            "changeset is applied");
  s.Flag(&CreateCmd::TerminateOnFinish, "terminate-on-finish")
      .Default("false")
      .Help("Terminate the simulation after the completion criteria is met");
  s.Flag(&CreateCmd::KeepOnInterrupt, "keep-on-interrupt")
      .Default("false")
      .Help("Keep the simulation when the command is interrupted (Ctrl+C) before it finishes; by default an "
            "interrupted command deletes the simulation it created");
}

// Uses only the flags and the local file system, so mistakes here are reported before a simulation
// exists. Paths are checked for existence only; their content is read later, in Run's second step.
Status CreateCmd::Validate() const {
  if (TerminateOnFinish && !Wait) return Fail("--wait=true is required when using --terminate-on-finish=true");
  for (const auto& path : Changeset) {
    if (path == "-") continue;  // standard input
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return Fail(gofmt::Sprintf("changeset path %q does not exist", path));
      return Fail(Errorf("stat {}: {}", path, std::strerror(errno)));
    }
  }
  return Ok();
}

// Group is filled in here because Run is const and expects it to be settled. An explicit --group
// skips the lookup in the current context.
Status CreateCmd::AfterApply(qoterm::Printer& printer, const morvane::Context& mctx) {
  if (Group.empty()) Group = QO_TRY(mctx.GetCurrentContextNamespace());
  debug_level = mctx.DebugLevel;
  if (debug_level > 0) printer.Printf("debug logging enabled\n");
  return Ok();
}

Status CreateCmd::Run(const ctx::Ctx& ctx, const morvane::Context& mctx, const kube::Client& client,
                      qoterm::Printer& printer) const {
  // The line is passed as an argument to "%s", so a percent sign in it is not read as a format
  // verb. The simulation options hold this function too, and it refers to locals of Run, so it
  // must not outlive this call.
  auto debug = [&](const std::string& line) {
    if (debug_level > 0) printer.Printf("%s", line);
  };

  // Looking up the source first means that a mistyped name ends the command before any simulation
  // is created.
  if (auto src = client.Get(ctx, kControlPlanes, Group, SourceName); !src) {
    if (kube::IsNotFound(src.error())) return Fail(gofmt::Sprintf("control plane %q not found", SourceName));
    return Fail(src.error());
  }

  // The later duration replaces the earlier one: with --complete-after 3s the stored simulation
  // has a single criterion of 3s, and 60s is only the fallback.
  std::vector<sim::Option> opts = {sim::WithDebugPrintfFunc(debug), sim::WithCompleteAfter(std::chrono::seconds(60)),
                                   sim::WithCompleteAfter(CompleteAfter)};
  // Without this option the simulation gets a generated name that begins with the source's name
  // and a hyphen.
  if (!SimulationName.empty()) opts.push_back(sim::WithName(SimulationName));
  auto started = sim::Start(ctx, client, Group, SourceName, opts);
  if (!started) return Fail(Wrap(started.error(), "error starting simulation"));
  sim::Run run = std::move(*started);
  printer.Printfln("Simulation %q created", run.simulation().metadata.name);

  // The total must equal the number of stepped calls made below: 2 without waiting, 4 with it, 5
  // when terminating as well. Terminating without waiting needs no case, as Validate rejects it.
  int total = Wait ? (TerminateOnFinish ? 5 : 4) : 2;
  int step = 0;
  auto stepped = [&](std::string_view title, const std::function<Status()>& work) {
    // Counting up before the title is built makes the first step read "[1/4]".
    ++step;
    return printer.WrapWithSuccessSpinner(gofmt::Sprintf("[%d/%d]: %s", step, total, title), work);
  };

  std::vector<diff::ResourceDiff> diffs;
  // The steps sit in a lambda so that QO_TRY returns from it and not from Run; the code after it
  // then sees any failure and can clean up.
  auto steps = [&]() -> Status {
    QO_TRY(stepped("Waiting for simulated control plane to start", [&]() -> Status {
      return run.WaitForCondition(ctx, client, sim::AcceptingChanges(), {sim::WithTimeout(kStartTimeout)});
    }));
    kubeconfig::RestConfig rc = QO_TRY(run.RESTConfig(ctx, mctx));
    QO_TRY(stepped("Applying the changeset to the simulation control plane", [&]() -> Status {
      kube_helpers::RESTClientGetter getter = kube_helpers::NewRESTClientGetter(rc, "");
      auto fsys = fs::NewOsFs();
      // Reading, REST mapping and matching the objects to resources are grouped so that a failure
      // of any of them gets the same "unable to load changeset resources" prefix. Standard input
      // is read through a callback, at a point where the simulation already exists.
      auto loaded = [&]() -> Result<std::vector<sim::ChangeObject>> {
        auto read = QO_TRY(sim::ReadChangeset(*fsys, Changeset, Recursive, [&] { return ReadStdin(ctx); }));
        auto mapper = QO_TRY(getter.ToRESTMapper());
        return sim::MapChangeset(ctx, *mapper, std::move(read));
      }();
      if (!loaded) return Fail(Wrap(loaded.error(), "unable to load changeset resources"));
      // This client is built from the simulated control plane's configuration. Passing the outer
      // `client` instead would send the changes to the group's API and not to the copy.
      auto sim_client = kube::Client::New(*getter.ToRESTConfig());
      if (!sim_client) return Fail(sim_client.error());
      return sim::ApplyChangeset(ctx, *sim_client, *loaded);
    }));
    if (!Wait) return Ok();
    QO_TRY(stepped("Waiting for simulation to complete", [&]() -> Status {
      // The wait has to outlast the simulation itself: with the default 60s it gives up after 60 +
      // 60 = 120 seconds.
      return run.WaitForCondition(ctx, client, sim::Complete(), {sim::WithTimeout(CompleteAfter + kCompleteSlack)});
    }));
    debug(gofmt::Sprintf("total changes on the Simulation object: %d\n", run.simulation().status.changes.size()));
    QO_TRY(stepped("Computing simulated differences", [&]() -> Status {
      diffs = QO_TRY(run.DiffSet(ctx, mctx, {}));
      return Ok();
    }));
    debug(gofmt::Sprintf("created resource diff set of size: %d\n", diffs.size()));
    // Termination follows the diff step, so `diffs` is already filled, but it comes before the
    // report is written.
    if (TerminateOnFinish) {
      QO_TRY(stepped("Terminating simulation", [&]() -> Status { return run.Terminate(ctx, client); }));
    }
    return Ok();
  };
  if (auto s = steps(); !s) {
    // An interrupted run removes what it made, unless asked to keep it; any
    // other failure leaves the simulation for the user to inspect.
    if (ctx.Done() && !KeepOnInterrupt) {
      // The command's own context is already done and would end the delete request at once, so
      // cleanup runs on a fresh one with its own 30 second limit.
      auto [cctx, cancel] = ctx::WithTimeout(ctx::Background(), kCleanupTimeout);
      if (auto d = run.Delete(cctx, client); !d) {
        // Both errors are reported, with the simulation's name, so that the user can delete what
        // remains by hand.
        return Fail(Errorf("{} (and the simulation {} was left behind: {})", s.error().Message(),
                           gofmt::Quote(run.simulation().metadata.name), d.error().Message()));
      }
    }
    return s;
  }

  if (!Wait) {
    printer.Printfln("The simulation was started and the changeset was applied");
    return Ok();
  }

  std::ostringstream report;
  // The second argument turns colours on, which is wanted only when the report goes to standard
  // output. The report is rendered in memory first, so a rendering error leaves the output file
  // untouched.
  QO_TRY(diff::NewPrettyPrintWriter(report, Output.empty())->Write(diffs));
  if (!Output.empty()) {
    auto fsys = fs::NewOsFs();
    if (auto s = fs::WriteFileAtomic(*fsys, Output, report.str(), 0644); !s) {
      return Fail(Wrap(s.error(), "failed to write diff to output"));
    }
  } else {
    printer.Println();
    printer.Println();
    printer.PrintResult(report.str());
  }
  // Checked last, so the report is already printed or saved when the command fails. An empty diff
  // set succeeds even with --fail-on difference.
  if (FailOn == "difference" && !diffs.empty()) return Fail("failing since differences were detected");
  return Ok();
}

void DeleteCmd::Describe(qo::cli::Schema<DeleteCmd>& s) {
  s.Arg(&DeleteCmd::Name, "name").Predictor("ctps").Help("Name of the simulation.");
  s.Flag(&DeleteCmd::Group, "group").Short('g').Help(kGroupHelp);
}

Status DeleteCmd::AfterApply(const morvane::Context& mctx) {
  if (Group.empty()) Group = QO_TRY(mctx.GetCurrentContextNamespace());
  return Ok();
}

Status DeleteCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const kube::Client& client) const {
  if (auto s = client.Delete(ctx, sim::kSimulations, Group, Name); !s) {
    // Deleting the same simulation twice therefore ends in a plain "not found" message the second
    // time, without the "error deleting simulation" prefix.
    if (kube::IsNotFound(s.error())) return Fail(gofmt::Sprintf("simulation %q not found", Name));
    return Fail(Wrap(s.error(), "error deleting simulation"));
  }
  printer.Printfln("%s deleted", Name);
  return Ok();
}

void ListCmd::Describe(qo::cli::Schema<ListCmd>& s) {
  s.Flag(&ListCmd::AllGroups, "all-groups").Short('A').Default("false").Help("List simulations across all groups.");
  s.Flag(&ListCmd::Group, "group").Short('g').Help(kGroupHelp);
}

Status ListCmd::AfterApply(const morvane::Context& mctx) {
  // --all-groups wins over --group: the name is cleared, and Run lists across groups when Group is
  // empty.
  if (AllGroups) {
    Group.clear();
  } else if (Group.empty()) {
    Group = QO_TRY(mctx.GetCurrentContextNamespace());
  }
  return Ok();
}

Status ListCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const kube::Client& client) const {
  auto list = client.List(ctx, sim::kSimulations, Group);
  if (!list) return Fail(Wrap(list.error(), "error getting simulations"));
  auto decoded = json::FromJSON<spaces::v1alpha1::SimulationList>(*list);
  if (!decoded) return Fail(Wrap(decoded.error(), "error getting simulations"));
  // A response without an items field is treated like an empty list.
  std::vector<spaces::v1alpha1::Simulation> items =
      std::move(decoded->items).value_or(std::vector<spaces::v1alpha1::Simulation>{});
  if (items.empty()) {
    printer.Println("No simulations found");
    return Ok();
  }
  // Taken once, so the ages of all rows are measured at the same moment.
  gofmt::Time now = gofmt::Now();
  return printer.PrintObject(items, kSimulationHeaders,
                             [&now](const spaces::v1alpha1::Simulation& s) { return ExtractFields(s, now); });
}

}  // namespace qo::cmd::simulation
