/*
 * Serves a gRPC function that either puts preset data into a pipeline's context or records the
 * context it is sent, depending on the mode in its input. Start prepares the input for each mode,
 * opens a port and returns a Handle that owns the service and its server. The recorded context is
 * shared between calls and CapturedContext, under a mutex.
 */
#include "internal/crossplane/render/contextfn/contextfn.h"

#include <chrono>

#include <google/protobuf/util/json_util.h>

#include "internal/crossplane/render/structs.h"

namespace qo::crossplane::render::contextfn {

namespace fnv1 = ::apiextensions::fn::proto::v1;

namespace {

// A request without input leaves the mode empty, which ends in the "unsupported mode" error.
struct Input {
  std::string mode;
  static constexpr auto kFields = json::Fields(json::Field(&Input::mode, "mode"));
};

grpc::Status InvalidArgument(std::string msg) { return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, msg); }

}  // namespace

grpc::Status Server::RunFunction(grpc::ServerContext*, const fnv1::RunFunctionRequest* req,
                                 fnv1::RunFunctionResponse* rsp) {
  Input in;
  if (req->has_input()) {
    std::string text;
    auto st = google::protobuf::util::MessageToJsonString(req->input(), &text);
    if (!st.ok()) return InvalidArgument(fmt::format("cannot marshal input: {}", std::string(st.message())));
    auto decoded = json::Unmarshal<Input>(text);
    if (!decoded) return InvalidArgument(fmt::format("cannot unmarshal input: {}", decoded.error().Message()));
    in = std::move(*decoded);
  }
  if (in.mode == "Seed") {
    json::Value context = req->has_context() ? JSONFromStruct(req->context()) : json::Value::object();
    // Preset values replace whole top-level keys: a context {"a":1,"b":2} with the preset {"b":3}
    // becomes {"a":1,"b":3}.
    for (const auto& [k, v] : context_data_) context[k] = v;
    auto s = StructFromJSON(context);
    if (!s) return grpc::Status(grpc::StatusCode::INTERNAL, fmt::format("cannot build context struct: {}", s.error().Message()));
    rsp->mutable_meta()->set_tag(req->meta().tag());
    // A function's response stands for the complete desired state, so what earlier functions
    // produced has to be passed on or it would be lost.
    if (req->has_desired()) *rsp->mutable_desired() = req->desired();
    *rsp->mutable_context() = std::move(*s);
    return grpc::Status::OK;
  }
  if (in.mode == "Capture") {
    std::optional<google::protobuf::Struct> copy;
    // Copied before the lock is taken, so that the lock covers only a move. A request without
    // context clears what an earlier call recorded.
    if (req->has_context()) copy = req->context();
    {
      std::lock_guard lock(mu_);
      captured_ = std::move(copy);
    }
    rsp->mutable_meta()->set_tag(req->meta().tag());
    if (req->has_desired()) *rsp->mutable_desired() = req->desired();
    return grpc::Status::OK;
  }
  return InvalidArgument(fmt::format("unsupported mode \"{}\"", in.mode));
}

// Returns a copy made under the lock, so the caller's value is unaffected by later calls.
std::optional<google::protobuf::Struct> Server::CapturedContext() const {
  std::lock_guard lock(mu_);
  return captured_;
}

Handle::~Handle() { Stop(); }

// May be called explicitly and again by the destructor; call_once lets only the first call shut
// down, and a concurrent one waits for it.
void Handle::Stop() {
  std::call_once(stop_, [this] {
    // Start can fail before the server exists, and the handle's destructor still comes through
    // here.
    if (!srv_) return;
    // Graceful first: no new calls, running ones may finish; after five
    // seconds the rest are cancelled.
    srv_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    // Returns once the running calls have ended, after which the service object can be destroyed.
    srv_->Wait();
  });
}

Result<std::unique_ptr<Handle>> Start(const ctx::Ctx&, const logging::Logger& log,
                                      std::map<std::string, json::Value> context_data, Options opts) {
  std::unique_ptr<Handle> h(new Handle());
  auto seed = json::Marshal(Input{"Seed"});
  if (!seed) return Fail(Wrap(seed.error(), "cannot create seed context function input"));
  auto capture = json::Marshal(Input{"Capture"});
  if (!capture) return Fail(Wrap(capture.error(), "cannot create capture context function input"));
  h->seed_input_ = *seed;
  h->capture_input_ = *capture;

  h->fn_ = std::make_unique<Server>(std::move(context_data));
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free port, which is written to `port` by BuildAndStart; the
  // target can therefore be formed only afterwards.
  builder.AddListeningPort(opts.all_interfaces ? "0.0.0.0:0" : "127.0.0.1:0", grpc::InsecureServerCredentials(),
                           &port);
  // The builder keeps a plain pointer, so the service has to outlive the server.
  builder.RegisterService(h->fn_.get());
  h->srv_ = builder.BuildAndStart();
  if (!h->srv_ || port == 0) {
    return Fail(Wrap(New("no port could be opened"), "cannot create listener for context function"));
  }
  // The target is the loopback address even when the server listens on all interfaces; a client
  // elsewhere needs another host with the same port.
  h->target_ = fmt::format("127.0.0.1:{}", port);
  log.Debug("Context function serving", {{"target", h->target_}});
  return h;
}

}  // namespace qo::crossplane::render::contextfn
