/*
 * Builds the inputs for render tests and starts the peers that serve them. Compositions and steps
 * are assembled as JSON, functions run as child processes whose address is handed back only once
 * they accept connections or say they listen, and images are imported into a Docker daemon when it
 * lacks them. Failures travel back as Result or Status values, except in Json, which records a
 * test failure and carries on.
 */
#include "testing/render/render.h"

#include <unistd.h>

#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/version/build.h"
#include "lib/oci/empty/empty.h"
#include "lib/oci/layer/layer.h"
#include "lib/oci/mutate/mutate.h"
#include "lib/oci/name/name.h"
#include "lib/oci/remote/remote.h"

namespace qo::render_test {

using namespace std::chrono_literals;

json::Value Json(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

crossplane::render::Composition PipelineComposition(json::Value steps) {
  crossplane::render::Composition c;
  c.api_version = "apiextensions.crossplane.io/v1";
  c.kind = "Composition";
  c.metadata.name = "comp";
  c.spec = {{"mode", "Pipeline"}, {"pipeline", std::move(steps)}};
  return c;
}

json::Value Step(std::string name, std::string fn, json::Value input) {
  return {{"step", std::move(name)}, {"functionRef", {{"name", std::move(fn)}}}, {"input", std::move(input)}};
}

Status PushFunctionBase(const ctx::Ctx& ctx, const std::string& reference) {
  std::string arch(version::Arch());
  auto layer = QO_TRY(oci::layer::FromEntries({{.path = "usr/bin/runtime", .content = "runtime-" + arch}}));
  auto img = QO_TRY(oci::mutate::Config(ctx, oci::mutate::Append(oci::empty::Image(), {{.layer = layer}}),
                                        [&](oci::v1::ConfigFile& c) {
                                          // The architecture goes into the image config and,
                                          // below, into the index's platform entry. The two must
                                          // agree, since clients choose an image from an index by
                                          // platform.
                                          c.SetArchitecture(arch);
                                          c.SetOS("linux");
                                          c.SetEntrypoint({"/usr/bin/runtime"});
                                        }));
  auto idx = oci::mutate::AppendManifests(
      oci::empty::Index(), {{.image = img, .platform = oci::v1::Platform{.architecture = arch, .os = "linux"}}});
  auto ref = QO_TRY(name::ParseReference(reference));
  return remote::WriteIndex(ctx, ref, *idx);
}

std::string TestFunctionProgram() { return QO_TEST_FUNCTION_BIN; }
std::string StandinRendererProgram() { return QO_STANDIN_RENDERER_BIN; }

namespace {

std::string SdkModule() {
  std::string tools = peer::ToolsDir();
  if (tools.empty()) return "";
  return tools + "/fn-sdk/node_modules/@crossplane-org/function-sdk-typescript/dist/index.js";
}

}  // namespace

Result<LocalFunction> StartTestFunction(const ctx::Ctx& ctx) {
  proc::Command cmd{.args = {TestFunctionProgram(), "--insecure", "--address=127.0.0.1:0"},
                    .new_process_group = true};
  // Started under the background context, so the caller's ctx does not govern the process; it
  // bounds only the wait below.
  auto p = QO_TRY(proc::Process::Start(ctx::Background(), cmd));
  QO_TRY(peer::WaitForOutput(ctx, p, "listening on ", 60s));
  std::string out = p.Stdout();
  size_t at = out.find("listening on ");
  // If the marker is missing, at is npos and this search finds nothing either, so the check below
  // catches both cases before substr.
  size_t end = out.find('\n', at);
  if (at == std::string::npos || end == std::string::npos) return Fail(Errorf("qo-test-function said {}", out));
  std::string target = out.substr(at + 13, end - at - 13);
  return LocalFunction{std::move(p), target};
}

std::optional<std::string> SdkUnavailable() {
  if (!peer::FindProgram("node")) return peer::MissingMessage("node");
  std::string module = SdkModule();
  if (module.empty() || ::access(module.c_str(), R_OK) != 0) {
    return peer::MissingMessage("the Crossplane TypeScript function SDK (scripts/setup installs it)");
  }
  return std::nullopt;
}

// Call this after SdkUnavailable has returned nothing: without that check node may be just the
// bare name, and module may be empty or unreadable.
SdkFunction FindSdk() { return {peer::FindProgram("node").value_or("node"), SdkModule()}; }

Result<LocalFunction> StartSdkFunction(const ctx::Ctx& ctx, const SdkFunction& sdk) {
  int port = QO_TRY(peer::FreePort());
  proc::Command cmd{.args = {sdk.node, QO_SDK_FUNCTION_JS, "--insecure", "--address", fmt::format("127.0.0.1:{}", port)},
                    .extra_env = {"QO_FN_SDK=" + sdk.module},
                    .new_process_group = true};
  auto p = QO_TRY(proc::Process::Start(ctx::Background(), cmd));
  // This function is given its port in advance, so readiness is a TCP connection rather than a
  // printed line as in StartTestFunction.
  if (auto st = peer::WaitForTcp(ctx, "127.0.0.1", port, 60s, &p); !st) {
    return Fail(Errorf("{}; output: {}{}", st.error().Message(), p.Stdout(), p.Stderr()));
  }
  return LocalFunction{std::move(p), fmt::format("127.0.0.1:{}", port)};
}

namespace {

std::mutex g_mu;

Result<std::string> ImageOnce(const ctx::Ctx& ctx, dockerd::Daemon& daemon, const std::string& program,
                              const std::string& image) {
  // Held across both the lookup and the import, so that two threads cannot both find the image
  // missing and import it twice.
  std::lock_guard lock(g_mu);
  if (daemon.Docker(ctx, {"image", "inspect", image})) return image;
  return daemon.ImportProgram(ctx, program, image);
}

}  // namespace

Result<std::string> TestFunctionImage(const ctx::Ctx& ctx, dockerd::Daemon& daemon) {
  return ImageOnce(ctx, daemon, TestFunctionProgram(), "qo-test/function:latest");
}

Result<std::string> StandinRendererImage(const ctx::Ctx& ctx, dockerd::Daemon& daemon) {
  return ImageOnce(ctx, daemon, StandinRendererProgram(), "qo-test/crossplane:latest");
}

}  // namespace qo::render_test
