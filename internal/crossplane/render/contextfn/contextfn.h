// The context function: a composition function served by the program itself
// so that a render can seed the pipeline's context with the user's values
// and capture the context the pipeline ends with.
//
//   auto fn = QO_TRY(Start(ctx, log, seed_values, {.all_interfaces = false}));
//   // pipeline: [seed step (fn->SeedInput())] + steps + [capture step (fn->CaptureInput())],
//   // function "crossplane-render-context" with the Development runtime at fn->Target()
//   ... render ...
//   std::optional<google::protobuf::Struct> captured = fn->Captured();
//   fn->Stop();
//
// It serves the function runner service over gRPC without transport
// security on a port the system picks. Step input {"mode":"Seed"} sets every
// seed value into the request's context (replacing what the pipeline had)
// and passes desired state through; {"mode":"Capture"} keeps a copy of the
// request's context and passes desired state through; any other mode is an
// InvalidArgument error. Calls run on gRPC's threads; Captured and Stop may
// be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <google/protobuf/struct.pb.h>
#include <grpcpp/grpcpp.h>

#include "internal/logging/logging.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "proto/apiextensions/fn/proto/v1/run_function.grpc.pb.h"

namespace qo::crossplane::render::contextfn {

// The function's name in a render's function set.
inline constexpr std::string_view kFunctionName = "crossplane-render-context";

struct Options {
  // Listen on every interface (a renderer in a container reaches the
  // workstation through Docker's host alias) instead of 127.0.0.1 only.
  bool all_interfaces = false;
};

class Server final : public ::apiextensions::fn::proto::v1::FunctionRunnerService::Service {
 public:
  explicit Server(std::map<std::string, json::Value> context_data) : context_data_(std::move(context_data)) {}
  grpc::Status RunFunction(grpc::ServerContext* context, const ::apiextensions::fn::proto::v1::RunFunctionRequest* req,
                           ::apiextensions::fn::proto::v1::RunFunctionResponse* rsp) override;
  std::optional<google::protobuf::Struct> CapturedContext() const;

 private:
  const std::map<std::string, json::Value> context_data_;
  mutable std::mutex mu_;
  std::optional<google::protobuf::Struct> captured_;  // guarded by mu_
};

class Handle {
 public:
  ~Handle();
  // "127.0.0.1:" and the port.
  const std::string& Target() const { return target_; }
  // The step inputs {"mode":"Seed"} and {"mode":"Capture"} as JSON text.
  const std::string& SeedInput() const { return seed_input_; }
  const std::string& CaptureInput() const { return capture_input_; }
  // The context the last capture step saw; nothing before one ran or when
  // it saw no context.
  std::optional<google::protobuf::Struct> Captured() const { return fn_->CapturedContext(); }
  // Stops serving: running calls get up to 5 seconds, then are cancelled.
  // Later calls do nothing.
  void Stop();

 private:
  friend Result<std::unique_ptr<Handle>> Start(const ctx::Ctx&, const logging::Logger&,
                                               std::map<std::string, json::Value>, Options);
  Handle() = default;
  std::string target_;
  std::unique_ptr<Server> fn_;
  std::unique_ptr<grpc::Server> srv_;
  std::once_flag stop_;
  std::string seed_input_;
  std::string capture_input_;
};

// Starts serving. Fails only when the inputs cannot be encoded or no port
// can be opened ("cannot create listener for context function").
Result<std::unique_ptr<Handle>> Start(const ctx::Ctx& ctx, const logging::Logger& log,
                                      std::map<std::string, json::Value> context_data, Options opts = {});

}  // namespace qo::crossplane::render::contextfn
