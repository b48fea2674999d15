// The OTLP/gRPC exporter: one unary gRPC call per batch, spoken directly
// over HTTP/2 by the program's HTTP client. Only the telemetry sender
// (qo-otlp, see handoff.h) links it; it needs no RPC runtime, so the sender
// starts in milliseconds and costs next to nothing after qo has returned.
#include "internal/otel/otlp.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "lib/ctx/ctx.h"
#include "lib/http/client.h"
#include "proto/otel/trace.pb.h"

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

constexpr std::string_view kExportPath = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";

bool g_debug = false;

void DebugLog(const std::string& line) {
  if (g_debug) std::fprintf(stderr, "otlp: %s\n", line.c_str());
}

// The names of gRPC's status codes, as errors show them.
std::string_view CodeName(int code) {
  static constexpr std::string_view kNames[] = {
      "OK",          "Canceled",           "Unknown", "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
      "Unimplemented", "Internal",         "Unavailable", "DataLoss", "Unauthenticated"};
  return code >= 0 && code < static_cast<int>(std::size(kNames)) ? kNames[code] : "Unknown";
}

// grpc-message is percent-encoded.
std::string PercentDecode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// The request in gRPC's length-prefixed message framing (uncompressed).
std::string Frame(const std::string& message) {
  std::string out(5, '\0');
  uint32_t n = static_cast<uint32_t>(message.size());
  out[1] = static_cast<char>(n >> 24);
  out[2] = static_cast<char>(n >> 16);
  out[3] = static_cast<char>(n >> 8);
  out[4] = static_cast<char>(n);
  return out + message;
}

class OTLPExporter : public SpanExporter {
 public:
  OTLPExporter(http::Client client, std::string url, std::map<std::string, std::string> headers)
      : client_(std::move(client)), url_(std::move(url)), headers_(std::move(headers)) {}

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

    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::system_clock::now());
    if (left.count() <= 0) return Fail("traces export: context deadline exceeded");
    auto [ctx, cancel] = ctx::WithTimeout(ctx::Background(), left);
    http::Request r{.method = "POST", .url = url_};
    r.header.Set("Content-Type", "application/grpc");
    r.header.Set("TE", "trailers");
    r.header.Set("grpc-timeout", std::to_string(std::min<int64_t>(left.count(), 99999999)) + "m");
    for (const auto& [k, v] : headers_) r.header.Add(k, v);
    r.body = Frame(req.SerializeAsString());
    DebugLog("POST " + url_ + " (" + std::to_string(spans.size()) + " spans, " + std::to_string(r.body->size()) +
             " bytes)");
    auto resp = client_.Do(ctx, r);
    if (!resp) {
      DebugLog(resp.error().Message());
      return Fail("traces export: " + resp.error().Message());
    }
    DebugLog(resp->proto + " " + resp->status);
    if (resp->proto != "HTTP/2.0") return Fail("traces export: the collector does not speak HTTP/2");
    if (resp->status_code != 200) return Fail("traces export: unexpected HTTP status " + resp->status);
    // Trailers carry the call's status; a failure may come in the head
    // alone ("Trailers-Only").
    const http::Header& fields = resp->trailer.Has("grpc-status") ? resp->trailer : resp->header;
    if (!fields.Has("grpc-status")) return Fail("traces export: the reply carries no grpc-status");
    int code = std::atoi(fields.Get("grpc-status").c_str());
    if (code == 0) return Ok();
    std::string message = PercentDecode(fields.Get("grpc-message"));
    DebugLog("grpc-status " + std::to_string(code) + " " + message);
    if (message.empty()) message = "rpc error: code = " + std::string(CodeName(code));
    return Fail("traces export: " + message);
  }

 private:
  http::Client client_;
  std::string url_;
  std::map<std::string, std::string> headers_;
};

}  // namespace

void SetRPCLogging(bool debug) { g_debug = debug; }

Result<std::shared_ptr<SpanExporter>> NewOTLPTraceExporter(const OTLPOptions& options) {
  if (options.endpoint.empty()) return Fail("no collector endpoint");
  std::map<std::string, std::string> headers;
  for (const auto& [k, v] : options.headers) {
    // gRPC metadata keys are lower case.
    std::string key = k;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    headers[key] = v;
  }
  http::Options o{.user_agent = "qo-otlp", .http_version = http::HTTPVersion::kHTTP2PriorKnowledge};
  o.tls.ca_file = options.ca_file;
  o.connect_timeout = std::chrono::milliseconds(5000);
  std::string url = (options.insecure ? "http://" : "https://") + options.endpoint + std::string(kExportPath);
  return std::shared_ptr<SpanExporter>(std::make_shared<OTLPExporter>(http::Client(std::move(o)), std::move(url),
                                                                      std::move(headers)));
}

}  // namespace qo::otel
