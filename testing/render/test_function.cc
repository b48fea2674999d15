// qo-test-function: a small composition function for tests. It serves the
// function runner service over gRPC (without transport security) on
// --address (default 0.0.0.0:9443; "--insecure" is accepted as functions
// are started with it) and prints "listening on HOST:PORT" once it serves.
//
// What it does is read from the step input:
//   resources: {NAME: OBJECT}    desired composed resources to add
//   ready: [NAME]                 which of them to mark ready
//   compositeStatus: {...}        the desired composite resource's status
//   context: {KEY: VALUE}         keys to set in the context
//   mark: TEXT                    appended to the context's "trail" list
//   results: [{severity, message, reason}]  results ("Normal", "Warning", "Fatal")
//   require: {KEY: SELECTOR}      required resources (JSON ResourceSelector);
//                                 the matched items' names are put in the
//                                 context under "required/KEY"
//   credentials: true             the names and keys of the credentials go
//                                 into the context under "credentials"
//   log: TEXT                     printed on standard error for each call
//   sleep: SECONDS                after the log, the answer waits this long
//   exit: N                       after the log, the process ends at once
//                                 with status N, answering nothing
//   fail: TEXT                    the call fails with gRPC status INTERNAL
//                                 and TEXT as its message
//   exitAfter: N                  the call is answered, then the process
//                                 ends with status N (a tenth of a second
//                                 later, once the answer is on its way)
// Desired state and context are passed through unchanged otherwise.
// SIGTERM and SIGINT end it with status 0 (as the first process of a
// container it would otherwise ignore them and wait to be killed).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "internal/crossplane/render/structs.h"
#include "proto/apiextensions/fn/proto/v1/run_function.grpc.pb.h"

namespace fnv1 = ::apiextensions::fn::proto::v1;
using qo::json::Value;
namespace xr = qo::crossplane::render;

namespace {

fnv1::Severity SeverityOf(const std::string& s) {
  if (s == "Fatal") return fnv1::SEVERITY_FATAL;
  if (s == "Warning") return fnv1::SEVERITY_WARNING;
  return fnv1::SEVERITY_NORMAL;
}

class TestFunction final : public fnv1::FunctionRunnerService::Service {
 public:
  grpc::Status RunFunction(grpc::ServerContext*, const fnv1::RunFunctionRequest* req,
                           fnv1::RunFunctionResponse* rsp) override {
    Value in = req->has_input() ? xr::JSONFromStruct(req->input()) : Value::object();
    if (in.contains("log") && in["log"].is_string()) {
      std::cerr << in["log"].get<std::string>() << std::endl;
    }
    if (in.contains("sleep") && in["sleep"].is_number()) {
      std::this_thread::sleep_for(std::chrono::duration<double>(in["sleep"].get<double>()));
    }
    if (in.contains("exit") && in["exit"].is_number()) {
      std::cerr.flush();
      _exit(static_cast<int>(in["exit"].get<double>()));
    }
    if (in.contains("fail") && in["fail"].is_string()) {
      return grpc::Status(grpc::StatusCode::INTERNAL, in["fail"].get<std::string>());
    }
    if (in.contains("exitAfter") && in["exitAfter"].is_number()) {
      int code = static_cast<int>(in["exitAfter"].get<double>());
      std::thread([code] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::cerr.flush();
        _exit(code);
      }).detach();
    }
    rsp->mutable_meta()->set_tag(req->meta().tag());
    *rsp->mutable_desired() = req->desired();
    Value context = req->has_context() ? xr::JSONFromStruct(req->context()) : Value::object();

    if (in.contains("resources") && in["resources"].is_object()) {
      for (const auto& [name, obj] : in["resources"].items()) {
        auto s = xr::StructFromJSON(obj);
        if (!s) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, s.error().Message());
        auto& r = (*rsp->mutable_desired()->mutable_resources())[name];
        *r.mutable_resource() = *s;
      }
    }
    if (in.contains("ready") && in["ready"].is_array()) {
      for (const auto& name : in["ready"]) {
        auto& r = (*rsp->mutable_desired()->mutable_resources())[name.get<std::string>()];
        r.set_ready(fnv1::READY_TRUE);
      }
    }
    if (in.contains("compositeStatus")) {
      Value composite = rsp->desired().composite().has_resource()
                            ? xr::JSONFromStruct(rsp->desired().composite().resource())
                            : Value::object();
      composite["status"] = in["compositeStatus"];
      *rsp->mutable_desired()->mutable_composite()->mutable_resource() = *xr::StructFromJSON(composite);
    }
    if (in.contains("context") && in["context"].is_object()) {
      for (const auto& [k, v] : in["context"].items()) context[k] = v;
    }
    if (in.contains("mark")) {
      if (!context.contains("trail") || !context["trail"].is_array()) context["trail"] = Value::array();
      context["trail"].push_back(in["mark"]);
    }
    if (in.contains("credentials")) {
      Value creds = Value::object();
      for (const auto& [name, c] : req->credentials()) {
        Value keys = Value::array();
        std::map<std::string, std::string> sorted(c.credential_data().data().begin(), c.credential_data().data().end());
        for (const auto& [k, v] : sorted) keys.push_back(k + "=" + v);
        creds[name] = keys;
      }
      context["credentials"] = creds;
    }
    if (in.contains("require") && in["require"].is_object()) {
      for (const auto& [key, sel] : in["require"].items()) {
        auto s = xr::StructFromJSON(sel);
        if (!s) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, s.error().Message());
        fnv1::ResourceSelector selector;
        if (auto st = xr::MessageFromStruct(*s, selector); !st) {
          return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, st.error().Message());
        }
        (*rsp->mutable_requirements()->mutable_resources())[key] = selector;
        auto it = req->required_resources().find(key);
        if (it != req->required_resources().end()) {
          Value names = Value::array();
          for (const auto& item : it->second.items()) {
            Value obj = xr::JSONFromStruct(item.resource());
            names.push_back(obj["metadata"]["name"]);
          }
          context["required/" + key] = names;
        }
      }
    }
    if (in.contains("results") && in["results"].is_array()) {
      for (const auto& r : in["results"]) {
        auto* res = rsp->add_results();
        res->set_severity(SeverityOf(r.value("severity", "Normal")));
        res->set_message(r.value("message", ""));
        if (r.contains("reason")) res->set_reason(r["reason"].get<std::string>());
      }
    }
    if (!context.empty()) *rsp->mutable_context() = *xr::StructFromJSON(context);
    return grpc::Status::OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string address = "0.0.0.0:9443";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--insecure") continue;
    if (a.starts_with("--address=")) {
      address = a.substr(10);
    } else if (a == "--address" && i + 1 < argc) {
      address = argv[++i];
    } else {
      std::cerr << "qo-test-function: unknown argument " << a << std::endl;
      return 2;
    }
  }
  // Signals are taken on a thread of their own, so stopping the container
  // ends the server at once.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::thread([stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    _exit(0);
  }).detach();

  TestFunction fn;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&fn);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::cerr << "qo-test-function: cannot listen on " << address << std::endl;
    return 1;
  }
  std::string host = address.substr(0, address.rfind(':'));
  std::cout << "listening on " << host << ":" << port << std::endl;
  server->Wait();
  return 0;
}
