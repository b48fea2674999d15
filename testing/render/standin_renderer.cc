// A stand-in for Crossplane's renderer, run as `crossplane internal render`
// (as a local executable or as the entry point of a test image). It does a
// renderer's job: it reads one RenderRequest on standard input, runs the
// pipeline of the Composition (or Operation) by calling each step's function
// at its address over gRPC, threads desired state and context from step to
// step, answers the functions' resource requirements from the request's
// required resources (at most five rounds per step), applies the
// composition's resource names and the ready rules, and writes one
// RenderResponse on standard output. A fatal result ends the pipeline: the
// partial response is written and the exit status is 3. Other failures exit
// 1 with a message on standard error.
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

#include <grpcpp/grpcpp.h>

#include "internal/crossplane/render/structs.h"
#include "lib/json/base64.h"
#include "proto/apiextensions/fn/proto/v1/run_function.grpc.pb.h"
#include "proto/render/v1alpha1/render.pb.h"

namespace fnv1 = ::apiextensions::fn::proto::v1;
namespace renderv1 = ::crossplane::render::v1alpha1;
namespace xr = qo::crossplane::render;
using qo::json::Value;

namespace {

// Ties a resource to its key in the pipeline's state: read from observed resources before the run,
// written on composed ones after it.
constexpr const char* kResourceNameAnnotation = "crossplane.io/composition-resource-name";

// Standard output is written only in Finish, so a run that ends here leaves no partial response
// there. Being noreturn, it can also close main and follow failed lookups without a return.
[[noreturn]] void Die(const std::string& msg) {
  std::cerr << "crossplane: error: " << msg << std::endl;
  std::exit(1);
}

google::protobuf::Struct ToStruct(const Value& v) {
  auto s = xr::StructFromJSON(v);
  if (!s) Die(s.error().Message());
  return *s;
}

std::string EventType(fnv1::Severity s) {
  switch (s) {
    case fnv1::SEVERITY_FATAL:
      return "Fatal";
    case fnv1::SEVERITY_WARNING:
      return "Warning";
    default:
      return "Normal";
  }
}

// apiVersion and kind must both be equal, and a namespace, when given, narrows further. A name
// then decides alone; otherwise every listed label must be present with the same value, so an
// empty label map matches all objects of the kind. A selector with neither name nor labels matches
// nothing.
bool Matches(const fnv1::ResourceSelector& sel, const Value& obj) {
  if (obj.value("apiVersion", "") != sel.api_version() || obj.value("kind", "") != sel.kind()) return false;
  const Value meta = obj.value("metadata", Value::object());
  if (sel.has_namespace_() && meta.value("namespace", "") != sel.namespace_()) return false;
  if (sel.has_match_name()) return meta.value("name", "") == sel.match_name();
  if (sel.has_match_labels()) {
    const Value labels = meta.value("labels", Value::object());
    for (const auto& [k, v] : sel.match_labels().labels()) {
      if (!labels.contains(k) || labels[k] != v) return false;
    }
    return true;
  }
  return false;
}

// State of one run. The caller fills observed before Run, which sends it unchanged to each step,
// while desired and context are replaced by what the steps answer. Afterwards the caller builds
// its response from desired, and Finish adds the events.
struct Pipeline {
  // The inputs both variants carry: functions, required resources and
  // credentials.
  template <typename Input>
  explicit Pipeline(const Input& in) {
    for (const auto& f : in.functions()) addresses[f.name()] = f.address();
    for (const auto& s : in.required_resources()) required.push_back(xr::JSONFromStruct(s));
    for (const auto& s : in.credentials()) credentials.push_back(xr::JSONFromStruct(s));
  }

  std::map<std::string, std::string> addresses;
  std::vector<Value> required;
  std::vector<Value> credentials;
  fnv1::State observed;
  fnv1::State desired;
  // Unset until a step returns a context, so the first functions can tell no context from an empty
  // one.
  std::optional<google::protobuf::Struct> context;
  std::vector<renderv1::Event> events;
  std::string fatal;  // the fatal result's message, when one ended the run

  // Copies the secrets a step names into its request, keyed by the credential's own name and not
  // the secret's. A credential {name: "c", secretRef: {namespace: "n", name: "s"}} puts the data
  // of secret n/s under "c". Sources other than Secret are skipped, and a reference that matches
  // no secret adds nothing.
  void AddCredentials(const Value& step, fnv1::RunFunctionRequest& req) {
    const Value wanted = step.contains("credentials") ? step["credentials"] : Value::array();
    for (const Value& c : wanted) {
      if (c.value("source", "") != "Secret") continue;
      const Value ref = c.contains("secretRef") ? c["secretRef"] : Value::object();
      for (const Value& s : credentials) {
        const Value meta = s.contains("metadata") ? s["metadata"] : Value::object();
        if (meta.value("name", "") != ref.value("name", "") ||
            meta.value("namespace", "") != ref.value("namespace", "")) {
          continue;
        }
        auto& data = *(*req.mutable_credentials())[c.value("name", "")].mutable_credential_data()->mutable_data();
        const Value secret_data = s.contains("data") ? s["data"] : Value::object();
        const Value string_data = s.contains("stringData") ? s["stringData"] : Value::object();
        for (const auto& [k, v] : secret_data.items()) {
          // Values under data are base64 text, and the function gets the decoded bytes; a value
          // that does not decode ends the program.
          auto decoded = qo::json::DecodeBase64(v.get<std::string>());
          if (decoded.bad_at) Die("credential " + k + " is not base64");
          data[k] = std::string(decoded.bytes.begin(), decoded.bytes.end());
        }
        // Comes after data so that stringData wins when both hold the same key, as in Kubernetes.
        for (const auto& [k, v] : string_data.items()) data[k] = v.get<std::string>();
      }
    }
  }

  // Runs every step; false when a fatal result ended the pipeline.
  bool Run(const Value& steps) {
    for (const Value& step : steps) {
      std::string name = step.value("step", "");
      std::string fn = step.value("functionRef", Value::object()).value("name", "");
      auto addr = addresses.find(fn);
      // Checked as each step is reached, so earlier steps have already been called when a later
      // one names an unknown function.
      if (addr == addresses.end()) Die("cannot find function \"" + fn + "\" of step \"" + name + "\"");
      auto channel = grpc::CreateChannel(addr->second, grpc::InsecureChannelCredentials());
      auto stub = fnv1::FunctionRunnerService::NewStub(channel);

      fnv1::RunFunctionRequest req;
      req.mutable_meta()->set_tag(name);
      req.mutable_meta()->add_capabilities(fnv1::CAPABILITY_CAPABILITIES);
      req.mutable_meta()->add_capabilities(fnv1::CAPABILITY_REQUIRED_RESOURCES);
      req.mutable_meta()->add_capabilities(fnv1::CAPABILITY_CREDENTIALS);
      *req.mutable_observed() = observed;
      *req.mutable_desired() = desired;
      if (step.contains("input")) *req.mutable_input() = ToStruct(step["input"]);
      if (context) *req.mutable_context() = *context;
      AddCredentials(step, req);

      fnv1::RunFunctionResponse rsp;
      // Calls the function again with the resources it asked for until the request already holds
      // them. A function that keeps asking for the same key takes two calls: the first finds
      // nothing sent, the second finds the same set and leaves the loop.
      for (int round = 0;; ++round) {
        grpc::ClientContext call;
        call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
        // A function that is still starting would otherwise fail the call at once on a refused
        // connection. The deadline keeps the wait to 60 seconds per call.
        call.set_wait_for_ready(true);
        rsp.Clear();
        grpc::Status st = stub->RunFunction(&call, req, &rsp);
        if (!st.ok()) {
          Die("cannot run pipeline step \"" + name + "\": " + st.error_message());
        }
        // Answer the requirements until they no longer change.
        std::map<std::string, fnv1::Resources> got;
        for (const auto& [key, sel] : rsp.requirements().resources()) {
          // Creates the entry even when no object matches, so the function sees its key with no
          // items and can tell "none found" from "not answered yet".
          auto& items = got[key];
          for (const Value& obj : required) {
            if (Matches(sel, obj)) *items.add_items()->mutable_resource() = ToStruct(obj);
          }
        }
        // Equal sizes, with every new key found in the request, mean the key sets are the same.
        // The contents are compared as deterministic bytes because protobuf map order is not
        // stable.
        bool same = got.size() == static_cast<size_t>(req.required_resources().size());
        for (const auto& [key, items] : got) {
          auto it = req.required_resources().find(key);
          same = same && it != req.required_resources().end() &&
                 xr::SerializeDeterministic(it->second) == xr::SerializeDeterministic(items);
        }
        if (got.empty() || same) break;
        // Rounds count from 0, so this is reached after the fifth call if its requirements still
        // differ from what was sent.
        if (round == 4) Die("step \"" + name + "\" keeps changing its requirements");
        // Cleared first, so keys the function no longer asks for do not linger beside the new
        // ones.
        req.clear_required_resources();
        for (auto& [key, items] : got) (*req.mutable_required_resources())[key] = std::move(items);
      }

      // Only the last round's answer counts, and it replaces the state whole: a resource the
      // function does not pass on is dropped. Context differs, as a step that returns none leaves
      // the earlier one in place.
      desired = rsp.desired();
      if (rsp.has_context()) context = rsp.context();
      for (const auto& r : rsp.results()) {
        renderv1::Event e;
        e.set_type(EventType(r.severity()));
        e.set_reason(r.reason());
        e.set_message(r.message());
        events.push_back(e);
        // Keeps the first fatal message, while the loop goes on so that all of the step's results
        // become events.
        if (r.severity() == fnv1::SEVERITY_FATAL && fatal.empty()) {
          fatal = "step \"" + name + "\": " + r.message();
        }
      }
      // Tested after desired was taken over, so the partial response includes the state returned
      // by the fatal step.
      if (!fatal.empty()) return false;
    }
    return true;
  }
};

// The message is binary and may contain zero bytes, so it is written by length and with no newline
// after it.
void Write(const renderv1::RenderResponse& rsp) {
  std::string out = xr::SerializeDeterministic(rsp);
  std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
  std::cout.flush();
}

// Whether a composed resource is ready: the function said so, or it said
// nothing and the observed resource has the condition Ready=True.
bool IsReady(const fnv1::Resource& desired, const fnv1::Resource* observed) {
  if (desired.ready() == fnv1::READY_TRUE) return true;
  // An explicit false from the function outweighs the observed conditions. With no observed
  // counterpart, a resource the function left unspecified counts as not ready.
  if (desired.ready() == fnv1::READY_FALSE || observed == nullptr) return false;
  Value obj = xr::JSONFromStruct(observed->resource());
  Value conditions = Value::array();
  if (obj.contains("status") && obj["status"].is_object() && obj["status"].contains("conditions")) {
    conditions = obj["status"]["conditions"];
  }
  for (const Value& c : conditions) {
    if (c.value("type", "") == "Ready" && c.value("status", "") == "True") return true;
  }
  return false;
}

// Writes the response; 3 when a fatal result ended the pipeline.
template <typename Output>
int Finish(const Pipeline& p, bool ok, renderv1::RenderResponse& rsp, Output* out) {
  for (const auto& e : p.events) *out->add_events() = e;
  // Written before the fatal check, so the caller gets the partial response along with status 3.
  Write(rsp);
  if (!ok) {
    std::cerr << "pipeline returned a fatal result: " << p.fatal << std::endl;
    return 3;
  }
  return 0;
}

int RenderComposite(const renderv1::CompositeInput& in) {
  Pipeline p(in);
  Value xr_obj = xr::JSONFromStruct(in.composite_resource());
  Value comp = xr::JSONFromStruct(in.composition());
  *p.observed.mutable_composite()->mutable_resource() = in.composite_resource();
  for (const auto& s : in.observed_resources()) {
    Value obj = xr::JSONFromStruct(s);
    std::string name = obj["metadata"].value("annotations", Value::object()).value(kResourceNameAnnotation, "");
    // Without the annotation there is no key to match it with a desired resource, so it is not
    // shown to the functions.
    if (name.empty()) continue;
    *(*p.observed.mutable_resources())[name].mutable_resource() = s;
  }
  std::string mode = comp["spec"].value("mode", "Pipeline");
  if (mode != "Pipeline") Die("unsupported composition mode \"" + mode + "\"");
  const Value comp_steps = comp["spec"].contains("pipeline") ? comp["spec"]["pipeline"] : Value::array();
  bool ok = p.Run(comp_steps);

  renderv1::RenderResponse rsp;
  // Touching the field marks meta as present in the response although it holds nothing.
  rsp.mutable_meta();
  auto* out = rsp.mutable_composite();
  // The composite resource: as observed, with the status the pipeline wants
  // and the Ready condition of its resources.
  Value rendered = xr_obj;
  // Only status is taken from the desired composite; changes to its other fields are ignored. Keys
  // merge at the top level alone: {a: 1, b: {x: 1}} with a wanted {b: {y: 2}} becomes {a: 1, b:
  // {y: 2}}.
  if (p.desired.composite().has_resource()) {
    Value want = xr::JSONFromStruct(p.desired.composite().resource());
    if (want.contains("status")) {
      if (!rendered.contains("status") || !rendered["status"].is_object()) rendered["status"] = Value::object();
      for (const auto& [k, v] : want["status"].items()) rendered["status"][k] = v;
    }
  }
  std::vector<std::string> unready;
  std::string xr_name = xr_obj.value("metadata", Value::object()).value("name", "");
  // Copied into a sorted map so that the output order and the list of unready names are the same
  // on every run.
  for (const auto& [name, res] : std::map<std::string, fnv1::Resource>(p.desired.resources().begin(),
                                                                        p.desired.resources().end())) {
    Value obj = xr::JSONFromStruct(res.resource());
    // A reference into obj, so the edits below land in the resource that is written out; a missing
    // metadata is created here.
    Value& meta = obj["metadata"];
    if (!meta.is_object()) meta = Value::object();
    meta["annotations"][kResourceNameAnnotation] = name;
    // A name the function chose is kept. Otherwise a composite called "web" gives the prefix
    // "web-".
    if (!meta.contains("name") && !meta.contains("generateName")) meta["generateName"] = xr_name + "-";
    meta["labels"]["crossplane.io/composite"] = xr_name;
    *out->add_composed_resources() = ToStruct(obj);
    auto observed = p.observed.resources().find(name);
    if (!IsReady(res, observed == p.observed.resources().end() ? nullptr : &observed->second)) {
      unready.push_back(name);
    }
  }
  Value cond = {{"type", "Ready"}};
  // A composite without any composed resources also counts as ready.
  if (unready.empty()) {
    cond["status"] = "True";
    cond["reason"] = "Available";
  } else {
    std::string list;
    // The separator goes before every name but the first: a and b give "a, b".
    for (const auto& n : unready) list += (list.empty() ? "" : ", ") + n;
    cond["status"] = "False";
    cond["reason"] = "Creating";
    cond["message"] = "Unready resources: " + list;
  }
  if (!rendered.contains("status") || !rendered["status"].is_object()) rendered["status"] = Value::object();
  // Replaces the whole list, including conditions that were observed or set by the pipeline, so it
  // must follow the status merge above.
  rendered["status"]["conditions"] = Value::array({cond});
  *out->mutable_composite_resource() = ToStruct(rendered);
  return Finish(p, ok, rsp, out);
}

// Runs the same pipeline with observed left empty. Desired resources go out as the functions wrote
// them, without the names, labels and annotations RenderComposite adds, and the run's outcome
// becomes the only condition.
int RenderOperation(const renderv1::OperationInput& in) {
  Pipeline p(in);
  Value op = xr::JSONFromStruct(in.operation());
  const Value op_steps = op["spec"].contains("pipeline") ? op["spec"]["pipeline"] : Value::array();
  bool ok = p.Run(op_steps);
  renderv1::RenderResponse rsp;
  rsp.mutable_meta();
  auto* out = rsp.mutable_operation();
  for (const auto& [name, res] : std::map<std::string, fnv1::Resource>(p.desired.resources().begin(),
                                                                        p.desired.resources().end())) {
    *out->add_applied_resources() = res.resource();
  }
  Value cond = {{"type", "Succeeded"}, {"status", ok ? "True" : "False"}, {"reason", ok ? "PipelineSuccess" : "PipelineError"}};
  op["status"]["conditions"] = Value::array({cond});
  *out->mutable_operation() = ToStruct(op);
  return Finish(p, ok, rsp, out);
}

}  // namespace

int main(int argc, char** argv) {
  // The system resolver, as the renderer's own Go programs use: names of
  // containers on a Docker network come from the engine's DNS server.
  setenv("GRPC_DNS_RESOLVER", "native", 0);
  // Status 2 marks wrong usage, apart from 1 for failures and 3 for a fatal result.
  if (argc != 3 || std::string(argv[1]) != "internal" || std::string(argv[2]) != "render") {
    std::cerr << "usage: crossplane internal render < request" << std::endl;
    return 2;
  }
  // Reads to the end of input through stream buffer iterators, which do not skip whitespace bytes
  // as formatted input would.
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  renderv1::RenderRequest req;
  if (!req.ParseFromString(input)) Die("cannot unmarshal render request");
  // Empty input parses as an empty request, has neither variant and so ends in the last Die.
  if (req.has_composite()) return RenderComposite(req.composite());
  if (req.has_operation()) return RenderOperation(req.operation());
  Die("unsupported render input");
}
