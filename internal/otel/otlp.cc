// The OTLP/gRPC exporter. Only the telemetry sender (qo-otlp, see
// handoff.h) links it: the program itself never loads gRPC.
#include "internal/otel/otlp.h"

#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cctype>

#include "proto/otel/trace.grpc.pb.h"

namespace qo::otel {

namespace pb = opentelemetry::proto::collector::trace::v1;

namespace {

void FillValue(const Value& v, pb::AnyValue* out) {
  if (auto* s = std::get_if<std::string>(&v)) {
    out->set_string_value(*s);
  } else if (auto* b = std::get_if<bool>(&v)) {
    out->set_bool_value(*b);
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    out->set_int_value(*i);
  } else if (auto* d = std::get_if<double>(&v)) {
    out->set_double_value(*d);
  } else if (auto* l = std::get_if<std::vector<std::string>>(&v)) {
    auto* arr = out->mutable_array_value();
    for (const auto& s : *l) arr->add_values()->set_string_value(s);
  }
}

void FillAttributes(const std::vector<Attribute>& attrs,
                    google::protobuf::RepeatedPtrField<pb::KeyValue>* out) {
  for (const auto& a : attrs) {
    auto* kv = out->Add();
    kv->set_key(a.key);
    FillValue(a.value, kv->mutable_value());
  }
}

class OTLPExporter : public SpanExporter {
 public:
  OTLPExporter(std::shared_ptr<grpc::Channel> channel, std::map<std::string, std::string> headers)
      : stub_(pb::TraceService::NewStub(channel)), headers_(std::move(headers)) {}

  Status Export(const std::vector<SpanData>& spans, const Resource& resource, const std::string& scope,
                std::chrono::system_clock::time_point deadline) override {
    pb::ExportTraceServiceRequest req;
    auto* rs = req.add_resource_spans();
    FillAttributes(resource.attributes, rs->mutable_resource()->mutable_attributes());
    auto* ss = rs->add_scope_spans();
    ss->mutable_scope()->set_name(scope);
    for (const auto& s : spans) {
      auto* out = ss->add_spans();
      out->set_trace_id(s.trace_id.data(), s.trace_id.size());
      out->set_span_id(s.span_id.data(), s.span_id.size());
      out->set_name(s.name);
      out->set_kind(pb::Span::SPAN_KIND_INTERNAL);
      out->set_start_time_unix_nano(s.start_unix_nano);
      out->set_end_time_unix_nano(s.end_unix_nano);
      FillAttributes(s.attributes, out->mutable_attributes());
      for (const auto& e : s.events) {
        auto* ev = out->add_events();
        ev->set_time_unix_nano(e.time_unix_nano);
        ev->set_name(e.name);
        FillAttributes(e.attributes, ev->mutable_attributes());
      }
      out->set_flags(0x01);  // sampled
      if (s.status != StatusCode::kUnset) {
        out->mutable_status()->set_code(static_cast<pb::Status::StatusCode>(s.status));
        out->mutable_status()->set_message(s.status_message);
      }
    }
    grpc::ClientContext cc;
    cc.set_deadline(deadline);
    for (const auto& [k, v] : headers_) cc.AddMetadata(k, v);
    pb::ExportTraceServiceResponse resp;
    grpc::Status st = stub_->Export(&cc, req, &resp);
    if (!st.ok()) return Fail("traces export: " + st.error_message());
    return Ok();
  }

 private:
  std::unique_ptr<pb::TraceService::Stub> stub_;
  std::map<std::string, std::string> headers_;
};

bool g_rpc_debug = false;

void RPCLog(gpr_log_func_args* args) {
  if (!g_rpc_debug) return;
  std::fprintf(stderr, "%s %s:%d] %s\n", gpr_log_severity_string(args->severity), args->file, args->line,
               args->message);
}

}  // namespace

void SetRPCLogging(bool debug) {
  g_rpc_debug = debug;
  gpr_set_log_function(RPCLog);
  gpr_set_log_verbosity(debug ? GPR_LOG_SEVERITY_INFO : GPR_LOG_SEVERITY_ERROR);
}

Result<std::shared_ptr<SpanExporter>> NewOTLPTraceExporter(const OTLPOptions& options) {
  if (options.endpoint.empty()) return Fail("no collector endpoint");
  std::map<std::string, std::string> headers;
  for (const auto& [k, v] : options.headers) {
    // gRPC metadata keys are lower case.
    std::string key = k;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    headers[key] = v;
  }
  auto creds = options.insecure ? grpc::InsecureChannelCredentials()
                                : grpc::SslCredentials(grpc::SslCredentialsOptions());
  auto channel = grpc::CreateChannel(options.endpoint, creds);
  if (!channel) return Fail("unable to create channel");
  return std::shared_ptr<SpanExporter>(std::make_shared<OTLPExporter>(channel, std::move(headers)));
}

}  // namespace qo::otel
