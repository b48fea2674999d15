// Peers for render tests: the test composition function (qo-test-function),
// the stand-in renderer (`crossplane internal render`), and a function
// written with Crossplane's TypeScript SDK, run as local programs or, for
// the first two, as images made from them in the test Docker engine.
//
//   auto fn = QO_TRY(render::StartTestFunction(ctx));      // fn.target: "127.0.0.1:PORT"
//   std::string image = QO_TRY(render::TestFunctionImage(ctx, *daemon));
//   QO_REQUIRE_SDK_FUNCTION(sdk);                            // skip here, fail in CI
//   auto js = QO_TRY(render::StartSdkFunction(ctx, sdk));
#pragma once

#include <optional>
#include <string>

#include "internal/crossplane/render/objects.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/proc/proc.h"
#include "testing/dockerd/dockerd.h"
#include "testing/peer/peer.h"

namespace qo::render_test {

// A JSON value from text; a test failure (and null) when it does not parse.
json::Value Json(std::string_view text);
// A Composition of apiextensions.crossplane.io/v1 in Pipeline mode.
crossplane::render::Composition PipelineComposition(json::Value steps);
// A pipeline step calling function `fn` with `input`.
json::Value Step(std::string name, std::string fn, json::Value input = json::Value::object());

// The built programs.
std::string TestFunctionProgram();
std::string StandinRendererProgram();

// A function running on this machine: its process and its gRPC target.
struct LocalFunction {
  proc::Process process;
  std::string target;
};

// qo-test-function on a free loopback port.
Result<LocalFunction> StartTestFunction(const ctx::Ctx& ctx);

// Where the SDK's entry module is, or why it cannot run here (node or the
// SDK missing: scripts/setup installs the SDK).
struct SdkFunction {
  std::string node;
  std::string module;
};
std::optional<std::string> SdkUnavailable();
SdkFunction FindSdk();
// The SDK function (sdk_function.mjs) on a free loopback port.
Result<LocalFunction> StartSdkFunction(const ctx::Ctx& ctx, const SdkFunction& sdk);

// A function base image for this machine's architecture (a linux image
// holding one file, /usr/bin/runtime, as its entry point), pushed as an
// index to `reference` ("HOST/morvane/function-go-templating-base:TAG"):
// what a project build puts a function's code on.
Status PushFunctionBase(const ctx::Ctx& ctx, const std::string& reference);

// Images of the test programs in `daemon`, made once per process:
// "qo-test/function:latest" (entry point qo-test-function) and
// "qo-test/crossplane:latest" (entry point the stand-in renderer).
Result<std::string> TestFunctionImage(const ctx::Ctx& ctx, dockerd::Daemon& daemon);
Result<std::string> StandinRendererImage(const ctx::Ctx& ctx, dockerd::Daemon& daemon);

}  // namespace qo::render_test

// Declares `qo::render_test::SdkFunction var`, or leaves the test by the
// skip-or-fail rule when node or the SDK is missing.
#define QO_REQUIRE_SDK_FUNCTION(var)                                      \
  ::qo::render_test::SdkFunction var;                                     \
  if (auto qo_sdk_why_ = ::qo::render_test::SdkUnavailable()) {           \
    QO_PEER_UNAVAILABLE(*qo_sdk_why_);                                    \
  } else                                                                  \
    var = ::qo::render_test::FindSdk()
