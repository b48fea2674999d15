// What the render drivers (the composition render in render.h and the
// operation render in operations/operations.h) do alike: releasing what a
// render started, keeping inputs inside the project folder, the context
// steps, the output documents and the report of functions that ended.
// Nothing here is meant for other callers.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/crossplane/render/engine.h"
#include "internal/crossplane/render/relay.h"
#include "internal/crossplane/render/runtime.h"
#include "internal/logging/logging.h"
#include "lib/ctx/release.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/json/json.h"

namespace qo::render::driver {

// The steps a render adds around a pipeline to seed and capture its context.
inline constexpr std::string_view kInjectContextStep = "crossplane-render-inject-context";
inline constexpr std::string_view kExtractContextStep = "crossplane-render-extract-context";

// How long the function logs may take to read, whatever time the caller had.
inline constexpr auto kLogCollectionTimeout = std::chrono::seconds(30);

// How long the function runtimes may take to say whether they ended,
// whatever time the render had.
inline constexpr auto kEndedCheckTimeout = std::chrono::seconds(10);

// Release actions of one render, run in reverse order of registration when
// the render returns, however it returns, and also when the program is made
// to end early (a second interrupt): then the function containers, the
// render network and the context function are still released, while
// actions added as skippable on exit (reading the logs) are dropped.
using Cleanups = ctx::ReleaseStack;

// Inputs are read through the project's file system, which cannot see past
// the project folder; such a path fails with "%q is outside the project
// folder" rather than as a missing file.
Status InsideProject(std::string_view path);

// Loads one input with `load` unless its path leaves the project folder.
template <typename Load>
auto LoadInside(std::string_view path, Load&& load) -> decltype(load()) {
  if (auto st = InsideProject(path); !st) return Fail(st.error());
  return load();
}

// The context seed of a render (crossplane::render::BuildContextData), once
// every file of `files` is known to be inside the project folder: one that
// is not fails with "cannot read context value for key %q: %q is outside
// the project folder".
Result<std::map<std::string, std::string>> BuildContextData(fs::Fs& fsys,
                                                            const std::map<std::string, std::string>& files,
                                                            const std::map<std::string, std::string>& values);

// A pipeline step `name` calling the context function with `input` (the
// function's seed or capture input, JSON text).
json::Value ContextStep(std::string_view name, const std::string& input);

// Every step of `pipeline` (a list of steps, each naming its function under
// functionRef.name) must name a function of `functions`, so that a missing
// one is found before anything starts. Error: "pipeline step %q calls
// function %q, which the project does not have; its functions are %q, ..."
// (or "; it has no functions").
Status CheckPipelineFunctions(const json::Value& pipeline, const std::vector<crossplane::render::Function>& functions);

// With the Docker engine (`docker_engine`), a function of the Development
// runtime whose target is on this machine's loopback ("127.0.0.1",
// "localhost", "[::1]") is reached by the renderer's container through
// Docker's host alias, so it must listen beyond the loopback. A target port
// this machine serves only on loopback addresses fails with "function %q
// listens on %s only, which the renderer's container cannot reach: make it
// listen on 0.0.0.0, or render with --crossplane-binary". A port nothing
// listens on, a host elsewhere, or a system without /proc/net passes.
Status CheckDevelopmentTargets(bool docker_engine, const std::vector<crossplane::render::Function>& functions);

// Discards everything the gRPC library would log, for the rest of the
// process.
void DiscardGrpcLogs();

// Appends one document of the stream: "---\n" and the object's YAML. Error:
// "failed to encode <what> to YAML".
Status AppendDocument(std::string& out, const json::Value& object, std::string_view what);

// The functions of `runtimes` that ended during the render
// (FunctionAddresses::EndedFunctions), asked within kEndedCheckTimeout.
std::vector<std::string> EndedFunctions(const crossplane::render::FunctionAddresses& runtimes);

// The error of a failed render, with a line for each function that ended
// (FunctionAddresses::EndedFunctions).
Error WithEndedFunctions(Error err, const std::vector<std::string>& ended);

// Relays between the renderer and the started functions
// (crossplane::render::CallRelays), listening where the engine's renderer
// reaches this machine, so that a render whose time runs out can say which
// function it was waiting on. Null when the engine offers no such address
// or nothing can listen there (logged): the renderer then calls the
// functions at their own addresses.
std::unique_ptr<crossplane::render::CallRelays> StartRelays(const ctx::Ctx& ctx,
                                                            const crossplane::render::Engine& engine,
                                                            const crossplane::render::FunctionAddresses& runtimes,
                                                            const logging::Logger& log);

// The function addresses the renderer is given: each function's relay, or
// the function's own address when it has none (`relays` may be null).
std::map<std::string, std::string> RendererAddresses(const crossplane::render::FunctionAddresses& runtimes,
                                                     const crossplane::render::CallRelays* relays);

// The step of `pipeline` (steps naming their function under
// functionRef.name) that the last unanswered one of `calls` (in the order
// they started) belongs to. The renderer runs the steps in order, and may call
// a step's function again before going on (for resources it asked for), so
// the finished calls are matched to the steps in order first: a call goes
// to the next step when that step calls its function, else counts again
// for the step just matched, else goes to the first later step calling its
// function. Nothing when every call was answered; an empty step when no
// step calls the function.
std::optional<crossplane::render::WaitingOnFunction> WaitingStep(const json::Value& pipeline,
                                                                 const std::vector<crossplane::render::RelayedCall>& calls);

// `err` of a render, carrying the step and function it was waiting on
// (crossplane::render::WaitingOnFunction) and the function's address from
// `host_addresses` (function name to where this machine reaches it) when
// `ctx` has ended and a call was never answered; else `err` unchanged.
Error WithWaitingOn(Error err, const ctx::Ctx& ctx, const crossplane::render::CallRelays* relays,
                    const json::Value& pipeline, const std::map<std::string, std::string>& host_addresses);

// Fails at once, naming the step, the function and the address, when a
// function of the Development runtime that a step of `pipeline` calls
// refuses connections at its address in `host_addresses`: the renderer
// would otherwise retry until its time runs out. A function that does not
// answer within a second is left to the render. When `ctx` ends, the check
// ends at once with its error.
Status CheckDevelopmentFunctionsListen(const ctx::Ctx& ctx, const json::Value& pipeline,
                                       const std::vector<crossplane::render::Function>& functions,
                                       const std::map<std::string, std::string>& host_addresses);

}  // namespace qo::render::driver
