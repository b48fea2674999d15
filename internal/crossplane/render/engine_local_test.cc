// The local executable engine with the stand-in renderer, the context
// function, the test function and a function written with Crossplane's
// TypeScript SDK, all on this machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>
#include <sys/stat.h>

#include <chrono>

#include "internal/crossplane/render/contextfn/contextfn.h"
#include "internal/crossplane/render/engine.h"
#include "internal/crossplane/render/request.h"
#include "internal/crossplane/render/runtime.h"
#include "internal/crossplane/render/structs.h"
#include "testing/matchers/matchers.h"
#include "testing/peer/peer.h"
#include "testing/render/render.h"

namespace qo::crossplane::render {
namespace {

using render_test::PipelineComposition;
using render_test::Step;
using render_test::Json;

using ::testing::HasSubstr;

// Describes a function that already runs at `target`: the Development annotation makes the runtime
// connect to that address instead of starting a container. `name` must equal the functionRef name
// of the step that calls it.
Function DevFn(std::string name, std::string target) {
  Function f;
  f.metadata.name = std::move(name);
  f.metadata.annotations[std::string(kAnnotationRuntime)] = "Development";
  f.metadata.annotations[std::string(kAnnotationRuntimeDevelopmentTarget)] = std::move(target);
  return f;
}

const json::Value kXR = Json(R"({"apiVersion":"example.org/v1","kind":"XThing","metadata":{"name":"thing"}})");

// Calls the context function directly over gRPC, with no renderer between. The order of the calls
// matters, because Captured() must stay empty until a Capture call arrives, even though the Seed
// call before it carries a context too.
TEST(ContextFunctionTest, ModesAndStop) {
  auto h = contextfn::Start(ctx::Background(), {}, {{"seed", "planted"}, {"n", 1}});
  ASSERT_THAT(h, IsOk());
  EXPECT_EQ((*h)->SeedInput(), R"({"mode":"Seed"})");
  EXPECT_EQ((*h)->CaptureInput(), R"({"mode":"Capture"})");
  auto stub = ::apiextensions::fn::proto::v1::FunctionRunnerService::NewStub(
      grpc::CreateChannel((*h)->Target(), grpc::InsecureChannelCredentials()));
  // Sends one request and returns its status. An empty `input` or `context` leaves that field
  // unset, which is how the missing-mode case below is made. The tag and the desired resource "r"
  // are set so that the test can check they come back unchanged.
  auto call = [&](std::optional<json::Value> input, std::optional<json::Value> context,
                  ::apiextensions::fn::proto::v1::RunFunctionResponse* rsp) {
    ::apiextensions::fn::proto::v1::RunFunctionRequest req;
    req.mutable_meta()->set_tag("t1");
    if (input) *req.mutable_input() = *StructFromJSON(*input);
    if (context) *req.mutable_context() = *StructFromJSON(*context);
    (*req.mutable_desired()->mutable_resources())["r"].set_ready(::apiextensions::fn::proto::v1::READY_TRUE);
    // A grpc::ClientContext serves a single call, so the lambda makes a new one whenever it runs.
    grpc::ClientContext c;
    return stub->RunFunction(&c, req, rsp);
  };
  ::apiextensions::fn::proto::v1::RunFunctionResponse rsp;
  // Seed merges its values over the incoming context: "seed" goes from "old" to "planted", "n" is
  // added, and "kept", which the function was not started with, stays.
  grpc::Status st = call(Json(R"({"mode":"Seed"})"), Json(R"({"seed":"old","kept":true})"), &rsp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(rsp.meta().tag(), "t1");
  EXPECT_EQ(rsp.desired().resources().at("r").ready(), ::apiextensions::fn::proto::v1::READY_TRUE);
  EXPECT_EQ(JSONFromStruct(rsp.context()), Json(R"({"seed":"planted","n":1,"kept":true})"));

  EXPECT_FALSE((*h)->Captured().has_value());
  rsp.Clear();
  st = call(Json(R"({"mode":"Capture"})"), Json(R"({"a":"b"})"), &rsp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_FALSE(rsp.has_context());
  auto captured = (*h)->Captured();
  ASSERT_TRUE(captured.has_value());
  EXPECT_EQ(JSONFromStruct(*captured), Json(R"({"a":"b"})"));

  // A request without input counts as an empty mode and is refused as unsupported, so the message
  // quotes "". A mode of the wrong type, as in the next call, fails earlier, while the input is
  // being read.
  st = call(std::nullopt, std::nullopt, &rsp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "unsupported mode \"\"");
  st = call(Json(R"({"mode":7})"), std::nullopt, &rsp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_THAT(st.error_message(), HasSubstr("cannot unmarshal input: "));

  (*h)->Stop();
  (*h)->Stop();
  rsp.Clear();
  // The second Stop must do no harm, and a call made afterwards must fail. It sets no deadline,
  // yet it does not hang: by default gRPC fails a call whose channel cannot connect instead of
  // waiting.
  st = call(Json(R"({"mode":"Seed"})"), std::nullopt, &rsp);
  EXPECT_FALSE(st.ok());
}

class LocalEngineTest : public ::testing::Test {
 protected:
  LocalRenderEngine engine_{render_test::StandinRendererProgram()};
};

// Follows one context through four steps: what the first step plants must reach the SDK function,
// and what the later functions add must be found in the capture.
TEST_F(LocalEngineTest, PipelineThroughTheSdkAndTestFunctionsWithContext) {
  QO_REQUIRE_SDK_FUNCTION(sdk);
  auto js = render_test::StartSdkFunction(ctx::Background(), sdk);
  ASSERT_THAT(js, IsOk());
  auto cpp = render_test::StartTestFunction(ctx::Background());
  ASSERT_THAT(cpp, IsOk());
  auto cfn = contextfn::Start(ctx::Background(), {}, {{"seed", "planted"}});
  ASSERT_THAT(cfn, IsOk());

  std::vector<Function> fns = {DevFn("fn-sdk", js->target), DevFn("fn-test", cpp->target),
                               DevFn(std::string(contextfn::kFunctionName), (*cfn)->Target())};
  ASSERT_THAT(engine_.CheckContextSupport(), IsOk());
  // The engine is set up before the runtimes start, and `cleanup` runs after they have stopped, so
  // the teardown mirrors the setup.
  auto cleanup = engine_.Setup(ctx::Background(), fns);
  ASSERT_THAT(cleanup, IsOk());
  auto runtimes = StartFunctionRuntimes(ctx::Background(), {}, fns);
  ASSERT_THAT(runtimes, IsOk());

  // Seed comes first and capture last: a context planted later would miss the SDK function, and an
  // earlier capture would miss what the following functions write.
  json::Value steps = json::Value::array();
  steps.push_back({{"step", "seed"}, {"functionRef", {{"name", contextfn::kFunctionName}}},
                   {"input", *json::Parse((*cfn)->SeedInput())}});
  steps.push_back({{"step", "sdk"}, {"functionRef", {{"name", "fn-sdk"}}}, {"input", {{"name", "from-sdk"}}}});
  // One input asks the test function for several effects that are checked further down: its mark
  // in the context's trail, a ready bucket, a warning with a reason, and a request for the
  // ConfigMap named "extra", which must not bring back "other".
  steps.push_back({{"step", "test"}, {"functionRef", {{"name", "fn-test"}}},
                   {"input", Json(R"({"mark":"test","resources":{"bucket":{"apiVersion":"s3/v1","kind":"Bucket"}},
                                    "ready":["bucket"],"results":[{"severity":"Warning","message":"careful","reason":"Heads"}],
                                    "require":{"cfg":{"apiVersion":"v1","kind":"ConfigMap","matchName":"extra"}}})")}});
  steps.push_back({{"step", "capture"}, {"functionRef", {{"name", contextfn::kFunctionName}}},
                   {"input", *json::Parse((*cfn)->CaptureInput())}});
  auto req = BuildCompositeRequest(kXR, PipelineComposition(steps), runtimes->Addresses(), {}, {},
                                   {Json(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"extra"}})"),
                                    Json(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"other"}})")},
                                   {}, std::nullopt);
  ASSERT_THAT(req, IsOk());
  auto rsp = engine_.Render(ctx::Background(), *req);
  ASSERT_THAT(rsp, IsOk());
  // If the composite part is absent, the protobuf accessor would return a default message; passing
  // null lets the parser tell that apart from an empty result.
  auto out = ParseCompositeResponse(rsp->has_composite() ? &rsp->composite() : nullptr);
  ASSERT_THAT(out, IsOk());

  ASSERT_EQ(out->ComposedResources.size(), 2u);
  // The bucket comes first although the SDK step ran earlier, so composed resources are not listed
  // in step order. The results below are.
  const json::Value& bucket = out->ComposedResources[0];
  EXPECT_EQ(bucket["kind"], "Bucket");
  EXPECT_EQ(bucket["metadata"]["annotations"]["crossplane.io/composition-resource-name"], "bucket");
  const json::Value& cm = out->ComposedResources[1];
  EXPECT_EQ(cm["metadata"]["name"], "from-sdk");
  EXPECT_EQ(cm["data"]["seed"], "planted");  // the SDK function saw the seeded context
  // from-sdk is not ready, so neither is the composite.
  EXPECT_EQ(out->CompositeResource["status"]["conditions"][0]["message"], "Unready resources: from-sdk");
  ASSERT_EQ(out->Results.size(), 2u);
  EXPECT_EQ(out->Results[0]["message"], "sdk function made from-sdk");
  EXPECT_EQ(out->Results[1]["severity"], "Warning");
  EXPECT_EQ(out->Results[1]["reason"], "Heads");

  auto captured = (*cfn)->Captured();
  ASSERT_TRUE(captured.has_value());
  json::Value context = JSONFromStruct(*captured);
  EXPECT_EQ(context["seed"], "planted");
  EXPECT_EQ(context["sdk"], "visited");
  EXPECT_EQ(context["trail"], Json(R"(["test"])"));
  EXPECT_EQ(context["required/cfg"], Json(R"(["extra"])"));  // required resources answered

  EXPECT_THAT(runtimes->Stop(ctx::Background()), IsOk());
  (*cleanup)();
  (*cfn)->Stop();
}

// Renders an Operation and checks that a Secret reaches the function through the step's
// credentials. The addresses are written into the request by hand, so no runtimes are started.
TEST_F(LocalEngineTest, OperationWithCredentials) {
  auto cpp = render_test::StartTestFunction(ctx::Background());
  ASSERT_THAT(cpp, IsOk());
  Secret secret;
  secret.api_version = "v1";
  secret.kind = "Secret";
  secret.metadata.name = "creds";
  secret.metadata.namespace_ = "ns";
  secret.data["token"] = "czNjcjN0";  // "s3cr3t"
  Operation op;
  op.api_version = "ops.crossplane.io/v1alpha1";
  op.kind = "Operation";
  op.metadata.name = "rotate";
  json::Value step = Step("s", "fn-test", Json(R"({"credentials":true,"resources":{"cm":{"apiVersion":"v1","kind":"ConfigMap"}},"context":{"done":true}})"));
  // The secretRef must match the namespace and name of the Secret above; "api" is the name under
  // which the function sees it.
  step["credentials"] = Json(R"([{"name":"api","source":"Secret","secretRef":{"namespace":"ns","name":"creds"}}])");
  auto cfn = contextfn::Start(ctx::Background(), {}, {});
  ASSERT_THAT(cfn, IsOk());
  op.spec = {{"pipeline", json::Value::array({step, Step("capture", std::string(contextfn::kFunctionName),
                                                        *json::Parse((*cfn)->CaptureInput()))})}};
  auto req = BuildOperationRequest(op, {{"fn-test", cpp->target}, {std::string(contextfn::kFunctionName), (*cfn)->Target()}},
                                   {secret}, {}, {});
  ASSERT_THAT(req, IsOk());
  auto rsp = engine_.Render(ctx::Background(), *req);
  ASSERT_THAT(rsp, IsOk());
  auto out = ParseOperationResponse(rsp->has_operation() ? &rsp->operation() : nullptr);
  ASSERT_THAT(out, IsOk());
  ASSERT_TRUE(out->Operation.has_value());
  EXPECT_EQ(out->Operation->metadata.name, "rotate");
  EXPECT_EQ(out->Operation->status["conditions"][0]["type"], "Succeeded");
  ASSERT_EQ(out->AppliedResources.size(), 1u);
  EXPECT_EQ(out->AppliedResources[0]["kind"], "ConfigMap");
  // The test function writes the credentials it received into its context, and the capture step
  // brings them back here.
  auto captured = (*cfn)->Captured();
  ASSERT_TRUE(captured.has_value());
  // The step's credentials reached the function decoded.
  EXPECT_EQ(JSONFromStruct(*captured)["credentials"], Json(R"({"api":["token=s3cr3t"]})"));
}

// A fatal result must give an error without losing the response gathered up to then, which travels
// inside the error as a PartialRenderResponse.
TEST_F(LocalEngineTest, FatalResultGivesThePartialResponse) {
  QO_REQUIRE_SDK_FUNCTION(sdk);
  auto js = render_test::StartSdkFunction(ctx::Background(), sdk);
  ASSERT_THAT(js, IsOk());
  json::Value steps = json::Value::array();
  steps.push_back({{"step", "boom"}, {"functionRef", {{"name", "fn-sdk"}}}, {"input", {{"fatal", "no way"}}}});
  auto req = BuildCompositeRequest(kXR, PipelineComposition(steps), {{"fn-sdk", js->target}}, {}, {}, {}, {}, std::nullopt);
  ASSERT_THAT(req, IsOk());
  auto rsp = engine_.Render(ctx::Background(), *req);
  ASSERT_FALSE(rsp);
  EXPECT_EQ(rsp.error().Message(),
            "crossplane internal render: pipeline returned fatal: pipeline returned a fatal result: step \"boom\": "
            "no way");
  const auto* partial = As<PartialRenderResponse>(rsp.error());
  ASSERT_NE(partial, nullptr);
  ASSERT_EQ(partial->response.composite().events_size(), 1);
  EXPECT_EQ(partial->response.composite().events(0).type(), "Fatal");
}

TEST_F(LocalEngineTest, RendererFailuresCarryItsOutput) {
  // No function answers at the address: the renderer fails (exit 1).
  json::Value steps = json::Value::array();
  steps.push_back({{"step", "s"}, {"functionRef", {{"name", "missing"}}}});
  // The address map is empty, yet the request is built without complaint: the unknown function is
  // reported by the renderer, not by BuildCompositeRequest.
  auto req = BuildCompositeRequest(kXR, PipelineComposition(steps), {}, {}, {}, {}, {}, std::nullopt);
  ASSERT_THAT(req, IsOk());
  auto rsp = engine_.Render(ctx::Background(), *req);
  ASSERT_FALSE(rsp);
  EXPECT_EQ(rsp.error().Message(),
            "crossplane internal render returned error with output: crossplane: error: cannot find function "
            "\"missing\" of step \"s\": exit status 1");
  // "exit status 1" is part of the text alone; ExitStatus finds no code on the error, so the
  // renderer's code cannot be passed on through it.
  EXPECT_EQ(ExitStatus(rsp.error()), std::nullopt);
}

// A renderer that fails says so once: its output without trailing line
// breaks, or, when it wrote nothing, no empty output at all.
TEST(LocalEngineFailureTest, TheRenderersOutputIsTrimmedAndNeverEmpty) {
  peer::TempDir dir("qo-render-engine");
  struct Case {
    std::string label;
    std::string script;
    std::chrono::milliseconds timeout;
    std::string want;
  };
  // The scripts first drain standard input, so that a request written there does not meet a closed
  // pipe. The last one uses exec so that the sleep replaces the shell: killing the process then
  // ends the sleep as well, and no child keeps the output pipes open.
  const std::vector<Case> cases = {
      {"silent failure", "cat >/dev/null; exit 1", std::chrono::minutes(1),
       "crossplane internal render returned error: exit status 1"},
      {"output with trailing line breaks", "cat >/dev/null; printf 'broken here\\n\\n' >&2; exit 1",
       std::chrono::minutes(1), "crossplane internal render returned error with output: broken here: exit status 1"},
      {"cut off by the time limit", "cat >/dev/null; exec sleep 60", std::chrono::milliseconds(200),
       "crossplane internal render returned error: context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string path = dir.Path("renderer");
    dir.Put("renderer", "#!/bin/sh\n" + c.script + "\n");
    // The script overwrites the previous case's file at the same path and needs the execute bit,
    // since the engine starts it as a program.
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    LocalRenderEngine engine(path);
    auto req = BuildCompositeRequest(kXR, PipelineComposition(json::Value::array()), {}, {}, {}, {}, {}, std::nullopt);
    ASSERT_THAT(req, IsOk());
    // The limit starts counting here, after the script is written, so the 200 ms of the last case
    // cover the render alone.
    auto [limited, cancel] = ctx::WithTimeout(ctx::Background(), c.timeout);
    auto rsp = engine.Render(limited, *req);
    // Cancelling before the assertions releases the limit even when one of them ends the test
    // early.
    cancel();
    ASSERT_FALSE(rsp);
    EXPECT_EQ(rsp.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace qo::crossplane::render
