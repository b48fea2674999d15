/*
 * Defines the command line of `qo operation render` and passes its two hooks on, without doing any
 * rendering. Describe ties the arguments and flags to fields of RenderCmd; once they are parsed,
 * AfterApply and then Run give the filled-in command to rendercmd helpers. The work itself is in
 * DoAfterApply and DoRun, which are linked into the render program alone, so this code must reach
 * them through those helpers. Run takes a logger that the first hook's work binds, so the hooks
 * can't change places.
 */
#include "cmd/qo/operation/render.h"

#include "cmd/qo/project/flags.h"
#include "cmd/qo/rendercmd/flags.h"
#include "internal/qoterm/progress.h"

namespace qo::cmd::operation {

// Flags set by rendercmd helpers get their name and help text there; those spelled out here belong
// to this command. The short letters -r, -w, -f, -o and -p are taken, so a new flag needs another
// one.
void RenderCmd::Describe(qo::cli::Schema<RenderCmd>& s) {
  // Progress goes to stderr because stdout carries the YAML stream, which must stay parseable when
  // piped.
  s.Provide<qoterm::ProgressOnStderr>(qoterm::ProgressOnStderr::Instance());
  s.Embed(&RenderCmd::GitFlags);
  s.Embed(&RenderCmd::EngineFlags);
  // The existingfile type makes the parser refuse a missing file before either hook runs, with an
  // error naming the argument.
  s.Arg(&RenderCmd::Operation, "operation")
      .Type("existingfile")
      .Help("A YAML file specifying the Operation to render.");
  // The path type leaves a missing file to be found later, when the render loads it, so that error
  // comes from the render and not from the parser.
  s.Flag(&RenderCmd::RequiredResources, "required-resources")
      .Short('r')
      .Type("path")
      .Placeholder("PATH")
      .Help("A YAML file or directory of YAML files specifying required resources that functions can request.");
  // The file must hold exactly one resource; two YAML documents in it fail the render.
  s.Flag(&RenderCmd::WatchedResource, "watched-resource")
      .Short('w')
      .Type("path")
      .Placeholder("PATH")
      .Help("A YAML file specifying the watched resource for WatchOperation rendering. The resource is also added "
            "to required resources.");
  rendercmd::ContextFilesFlag(s, &RenderCmd::ContextFiles);
  rendercmd::ContextValuesFlag(s, &RenderCmd::ContextValues);
  rendercmd::IncludeFunctionResultsFlag(s, &RenderCmd::IncludeFunctionResults, 'f');
  // Here -o is a switch without a value, unlike in `qo operation generate`, where it takes the
  // output format.
  s.Flag(&RenderCmd::IncludeFullOperation, "include-full-operation")
      .Short('o')
      .Help("Include the full Operation with original spec and metadata in the rendered output.");
  rendercmd::IncludeContextFlag(s, &RenderCmd::IncludeContext);
  rendercmd::FunctionCredentialsFlag(s, &RenderCmd::FunctionCredentials, "the Operation");
  rendercmd::FunctionAnnotationsFlag(s, &RenderCmd::FunctionAnnotations);
  rendercmd::FunctionLogsFlag(s, &RenderCmd::FunctionLogs);
  rendercmd::TimeoutFlag(s, &RenderCmd::Timeout);
  project::MaxConcurrencyFlag(s, &RenderCmd::MaxConcurrency);
  // -p here: -f is the results switch.
  s.Flag(&RenderCmd::ProjectFile, "project-file")
      .Short('p')
      .Default("morvane.yaml")
      .Predictor(std::string(qo::cli::kPredictFiles))
      .Help("Path to project definition file.");
  rendercmd::CacheDirFlag(s, &RenderCmd::CacheDir);
  rendercmd::NoBuildCacheFlag(s, &RenderCmd::NoBuildCache);
  rendercmd::BuildCacheDirFlag(s, &RenderCmd::BuildCacheDir);
}

// A direct call to DoAfterApply would not link in a program built without the render code, hence
// the helper.
Status RenderCmd::AfterApply(qo::cli::Context& pctx, morvane::Context& c) {
  return rendercmd::AfterApplyOrHandOver(*this, pctx, c);
}

Status RenderCmd::Run(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
                      qoterm::Printer& printer) {
  return rendercmd::RunOrHandOver(*this, ctx, pctx, c, log, printer);
}

// The parts are joined by the compiler with nothing between them, so each output line needs its
// own "\n". Flags in the examples must be kept in step with Describe by hand.
std::string RenderCmd::Help() const {
  return "Render shows you what resources an Operation would create or mutate, by printing them to stdout, "
         "together with the changes that would be made to the Operation's status. It doesn't talk to Crossplane: "
         "it runs the Operation's function pipeline locally, each function in a container.\n"
         "\n"
         "#### Examples\n"
         "\n"
         "```shell\n"
         "# Render an Operation.\n"
         "qo operation render operations/op1/operation.yaml\n"
         "\n"
         "# Pass context values to the Function pipeline.\n"
         "qo operation render operations/op1/operation.yaml \\\n"
         "  --context-values=apiextensions.crossplane.io/environment='{\"key\": \"value\"}'\n"
         "\n"
         "# Pass required resources Functions in the pipeline can request.\n"
         "qo operation render operations/op1/operation.yaml \\\n"
         "  --required-resources=required-resources.yaml\n"
         "\n"
         "# Pass credentials to Functions in the pipeline that need them.\n"
         "qo operation render operations/op1/operation.yaml \\\n"
         "  --function-credentials=credentials.yaml\n"
         "\n"
         "# Print the Functions' logs; they go to stderr, so stdout stays valid YAML.\n"
         "qo operation render operations/op1/operation.yaml --function-logs\n"
         "\n"
         "# Include function results and the context in the output.\n"
         "qo operation render operations/op1/operation.yaml -f -c\n"
         "\n"
         "# Include the full Operation, with its original spec and metadata.\n"
         "qo operation render operations/op1/operation.yaml -o\n"
         "\n"
         "# Run the Functions on a remote Docker daemon, with DOCKER_HOST=tcp://192.168.1.100:2376 set.\n"
         "qo operation render operations/op1/operation.yaml \\\n"
         "  --function-annotations=render.crossplane.io/runtime-docker-publish-address=0.0.0.0 \\\n"
         "  --function-annotations=render.crossplane.io/runtime-docker-target=192.168.1.100\n"
         "```\n"
         "\n"
         "#### Docker Configuration\n"
         "\n"
         "Functions run in Docker or any compatible container runtime, configured by the standard variables "
         "DOCKER_HOST, DOCKER_API_VERSION, DOCKER_CERT_PATH and DOCKER_TLS_VERIFY.\n";
}

}  // namespace qo::cmd::operation
