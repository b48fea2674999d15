/*
 * Declares the command line of `qo composition render` and passes the parsed command on to the
 * work behind it. Describe ties each argument and flag to a RenderCmd field, partly through
 * helpers in rendercmd and project that take the schema and a field pointer. After parsing,
 * AfterApply and then Run give the whole command object to rendercmd, while DoAfterApply and DoRun
 * in render_run.cc hold the work itself. The fields filled here are thus the input those two read.
 */
#include "cmd/qo/composition/render.h"

#include "cmd/qo/project/flags.h"
#include "cmd/qo/rendercmd/flags.h"
#include "internal/qoterm/progress.h"

namespace qo::cmd::composition {

void RenderCmd::Describe(qo::cli::Schema<RenderCmd>& s) {
  // Standard output carries the rendered YAML stream, which users redirect to a file or pipe into
  // kubectl, so progress lines have to go to standard error.
  s.Provide<qoterm::ProgressOnStderr>(qoterm::ProgressOnStderr::Instance());
  s.Embed(&RenderCmd::GitFlags);
  s.Embed(&RenderCmd::EngineFlags);
  // The two positional arguments are taken in this order, Composition first, then XR. A missing
  // file is refused while parsing, before the project is prepared: `examples/absent.yaml` as the
  // XR ends with exit code 80 and an error naming <composite-resource>.
  s.Arg(&RenderCmd::Composition, "composition")
      .Type("existingfile")
      .Help("A YAML file specifying the Composition to use to render the Composite Resource (XR).");
  s.Arg(&RenderCmd::CompositeResource, "composite-resource")
      .Type("existingfile")
      .Help("A YAML file specifying the Composite Resource (XR) to render.");
  s.Flag(&RenderCmd::XRD, "xrd")
      .Type("existingfile")
      .Placeholder("PATH")
      .Help("A YAML file specifying the CompositeResourceDefinition (XRD) to validate the XR against.");
  rendercmd::ContextFilesFlag(s, &RenderCmd::ContextFiles);
  rendercmd::ContextValuesFlag(s, &RenderCmd::ContextValues);
  // The short letter is passed in by this command, so it must stay distinct from the others in
  // this schema, such as -x, -o and -e below.
  rendercmd::IncludeFunctionResultsFlag(s, &RenderCmd::IncludeFunctionResults, 'r');
  s.Flag(&RenderCmd::IncludeFullXR, "include-full-xr")
      .Short('x')
      .Help("Include a direct copy of the input XR's spec and metadata fields in the rendered output.");
  // The type is "path" and not "existingfile" as above, because a directory of YAML files is
  // accepted as well as a single file.
  s.Flag(&RenderCmd::ObservedResources, "observed-resources")
      .Short('o')
      .Type("path")
      .Placeholder("PATH")
      .Help("A YAML file or directory of YAML files specifying the observed state of composed resources.");
  s.Flag(&RenderCmd::ExtraResources, "extra-resources")
      .Short('e')
      .Type("path")
      .Placeholder("PATH")
      .Help("A YAML file or directory of YAML files specifying extra resources to pass to the Function pipeline.");
  rendercmd::IncludeContextFlag(s, &RenderCmd::IncludeContext);
  rendercmd::FunctionCredentialsFlag(s, &RenderCmd::FunctionCredentials, "the XR");
  rendercmd::FunctionAnnotationsFlag(s, &RenderCmd::FunctionAnnotations);
  rendercmd::FunctionLogsFlag(s, &RenderCmd::FunctionLogs);
  rendercmd::TimeoutFlag(s, &RenderCmd::Timeout);
  // DoAfterApply passes this limit to the project preparation, and the render then takes its
  // concurrency from the prepared project, not from this field.
  project::MaxConcurrencyFlag(s, &RenderCmd::MaxConcurrency);
  project::ProjectFileFlag(s, &RenderCmd::ProjectFile);
  // CacheDir is used when the project is prepared, whereas the two build cache flags below matter
  // only later, when DoRun builds the functions.
  rendercmd::CacheDirFlag(s, &RenderCmd::CacheDir);
  rendercmd::NoBuildCacheFlag(s, &RenderCmd::NoBuildCache);
  rendercmd::BuildCacheDirFlag(s, &RenderCmd::BuildCacheDir);
}

// Has to succeed before Run, since the prepared project and the relative paths that the render
// reads are set in this phase.
Status RenderCmd::AfterApply(qo::cli::Context& pctx, morvane::Context& c) {
  return rendercmd::AfterApplyOrHandOver(*this, pctx, c);
}

Status RenderCmd::Run(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, logging::Logger& log,
                      qoterm::Printer& printer) {
  return rendercmd::RunOrHandOver(*this, ctx, pctx, c, log, printer);
}

// The text is Markdown built from adjacent literals that the compiler joins, so each line needs
// its own \n. In the shell examples `\\\n` prints a backslash and a line break, which keeps a
// wrapped command valid when pasted.
std::string RenderCmd::Help() const {
  return "Render shows you the composed resources Crossplane would create and the changes to the composite "
         "resource's (XR's) status, without talking to Crossplane: it runs the Composition's function pipeline "
         "locally, each function in a container, and prints the result as a YAML stream.\n"
         "\n"
         "#### Examples\n"
         "\n"
         "```shell\n"
         "# Simulate creating a new XR.\n"
         "qo composition render composition.yaml xr.yaml\n"
         "\n"
         "# Simulate updating an XR that already exists.\n"
         "qo composition render composition.yaml xr.yaml \\\n"
         "  --observed-resources=existing-observed-resources.yaml\n"
         "\n"
         "# Pass context values to the Function pipeline.\n"
         "qo composition render composition.yaml xr.yaml \\\n"
         "  --context-values=apiextensions.crossplane.io/environment='{\"key\": \"value\"}'\n"
         "\n"
         "# Pass extra resources Functions in the pipeline can request.\n"
         "qo composition render composition.yaml xr.yaml \\\n"
         "  --extra-resources=extra-resources.yaml\n"
         "\n"
         "# Pass credentials to Functions in the pipeline that need them.\n"
         "qo composition render composition.yaml xr.yaml \\\n"
         "  --function-credentials=credentials.yaml\n"
         "\n"
         "# Print the Functions' logs; they go to stderr, so stdout stays valid YAML.\n"
         "qo composition render composition.yaml xr.yaml --function-logs\n"
         "\n"
         "# Run the Functions on a remote Docker daemon set through DOCKER_HOST.\n"
         "DOCKER_HOST=tcp://192.168.1.100:2376 qo composition render composition.yaml xr.yaml \\\n"
         "  --function-annotations=render.crossplane.io/runtime-docker-publish-address=0.0.0.0 \\\n"
         "  --function-annotations=render.crossplane.io/runtime-docker-target=192.168.1.100\n"
         "```\n"
         "\n"
         "#### Docker Configuration\n"
         "\n"
         "Functions run in Docker or any compatible container runtime, configured by the standard variables "
         "DOCKER_HOST, DOCKER_API_VERSION, DOCKER_CERT_PATH and DOCKER_TLS_VERIFY.\n";
}

}  // namespace qo::cmd::composition
