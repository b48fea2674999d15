// Flags that the render commands (`qo composition render`, `qo operation
// render`) declare alike. Each helper declares one flag on the command's
// schema, so that a command keeps its own declaration order and short
// letters where the two differ.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lib/cli/parser.h"

namespace qo::cmd::rendercmd {

// --context-files KEY=PATH;... (read relative to the project folder).
template <typename S, typename M>
void ContextFilesFlag(S& s, M member) {
  s.Flag(member, "context-files")
      .Help("Comma-separated context key-value pairs to pass to the Function pipeline. Values must be files "
            "containing JSON.");
}

// --context-values KEY=JSON;...
template <typename S, typename M>
void ContextValuesFlag(S& s, M member) {
  s.Flag(member, "context-values")
      .Help("Comma-separated context key-value pairs to pass to the Function pipeline. Values must be JSON. Keys "
            "take precedence over --context-files.");
}

// --include-function-results, with the command's short letter.
template <typename S, typename M>
void IncludeFunctionResultsFlag(S& s, M member, char short_name) {
  s.Flag(member, "include-function-results")
      .Short(short_name)
      .Help("Include informational and warning messages from Functions in the rendered output as resources of "
            "kind: Result.");
}

// --include-context, -c.
template <typename S, typename M>
void IncludeContextFlag(S& s, M member) {
  s.Flag(member, "include-context")
      .Short('c')
      .Help("Include the context in the rendered output as a resource of kind: Context.");
}

// --function-credentials PATH; `rendered` names what is rendered ("the
// XR", "the Operation").
template <typename S, typename M>
void FunctionCredentialsFlag(S& s, M member, std::string_view rendered) {
  s.Flag(member, "function-credentials")
      .Type("path")
      .Placeholder("PATH")
      .Help(fmt::format("A YAML file or directory of YAML files specifying credentials to use for Functions to "
                        "render {}.",
                        rendered));
}

// --function-annotations KEY=VALUE (repeatable).
template <typename S, typename M>
void FunctionAnnotationsFlag(S& s, M member) {
  s.Flag(member, "function-annotations")
      .Placeholder("KEY=VALUE")
      .Help("Override function annotations for all functions. Can be repeated.");
}

// --function-logs (recorded by usage telemetry).
template <typename S, typename M>
void FunctionLogsFlag(S& s, M member) {
  s.Flag(member, "function-logs")
      .Telemetry()
      .Help("Print stdout/stderr logs from Function containers to stderr after rendering.");
}

// --timeout (default 1m): bounds the render, not the build before it.
template <typename S, typename M>
void TimeoutFlag(S& s, M member) {
  s.Flag(member, "timeout").Default("1m").Help("How long to run before timing out.");
}

// --cache-dir ($CACHE_DIR, default ~/.qo/cache/).
template <typename S, typename M>
void CacheDirFlag(S& s, M member) {
  s.Flag(member, "cache-dir")
      .Type("path")
      .EnvUnprefixed({"CACHE_DIR"})
      .Default("~/.qo/cache/")
      .Help("Directory used for caching dependency images.");
}

// --no-build-cache and --build-cache-dir (default ~/.qo/build-cache).
template <typename S, typename M>
void NoBuildCacheFlag(S& s, M member) {
  s.Flag(member, "no-build-cache").Default("false").Help("Don't cache image layers while building.");
}
template <typename S, typename M>
void BuildCacheDirFlag(S& s, M member) {
  s.Flag(member, "build-cache-dir")
      .Type("path")
      .Default("~/.qo/build-cache")
      .Help("Path to the build cache directory.");
}

}  // namespace qo::cmd::rendercmd
