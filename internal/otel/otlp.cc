// The OTLP/gRPC exporter: one unary gRPC call per batch, spoken directly
// over HTTP/2 by the program's HTTP client. Only the telemetry sender
// (qo-otlp, see handoff.h) links it; it needs no RPC runtime, so the sender
// starts in milliseconds and costs next to nothing after qo has returned.
#include "internal/otel/otlp.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lib/ctx/ctx.h"
#include "lib/http/client.h"

namespace qo::otel {

namespace {

// The export request in protobuf's wire format, written by hand: the
// message is small and fixed, and the protobuf runtime alone would cost the
// sender more start-up time than everything else it does.
class Proto {
 public:
  // Varint(6, 1) writes the tag byte 0x30 (6 << 3, wire type 0) and then 0x01. Default values are
  // written too; a caller that wants a field left out must not call this.
  void Varint(int field, uint64_t v) {
    Tag(field, 0);
    Raw(v);
  }
  void Fixed64(int field, uint64_t v) {
    Tag(field, 1);
    // Shifting, rather than copying memory, puts the lowest byte first whatever the host's byte
    // order, as the wire format requires.
    for (int i = 0; i < 8; ++i) out_ += static_cast<char>(v >> (8 * i));
  }
  void Fixed32(int field, uint32_t v) {
    Tag(field, 5);
    for (int i = 0; i < 4; ++i) out_ += static_cast<char>(v >> (8 * i));
  }
  void Bytes(int field, std::string_view b) {
    Tag(field, 2);
    Raw(b.size());
    out_.append(b);
  }
  // The length goes before the content, so `m` must be complete by now: its bytes are copied, and
  // later additions to it do not reach this message.
  void Message(int field, const Proto& m) { Bytes(field, m.out_); }
  const std::string& str() const { return out_; }

 private:
  // Field 16 with wire type 5 gives 16 << 3 | 5 = 133, which no longer fits in seven bits, so the
  // tag itself becomes two bytes, 0x85 0x01.
  void Tag(int field, int wire) { Raw((static_cast<uint64_t>(field) << 3) | static_cast<uint64_t>(wire)); }
  // Base-128: seven bits a byte, lowest group first, the high bit set while more follow. 300
  // becomes 0xAC 0x02; zero still yields one byte.
  void Raw(uint64_t v) {
    while (v >= 0x80) {
      out_ += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out_ += static_cast<char>(v);
  }
  std::string out_;
};

// AnyValue: the one field of its oneof is always written, default or not.
Proto AnyValue(const Value& v) {
  Proto p;
  if (auto* s = std::get_if<std::string>(&v)) {
    p.Bytes(1, *s);
  } else if (auto* b = std::get_if<bool>(&v)) {
    p.Varint(2, *b ? 1 : 0);
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    // A plain int64, not zigzag: -1 turns into 2^64 - 1 and takes ten bytes.
    p.Varint(3, static_cast<uint64_t>(*i));
  } else if (auto* d = std::get_if<double>(&v)) {
    uint64_t bits;
    // The bit pattern is wanted; a cast would convert the number and turn 1.5 into 1.
    std::memcpy(&bits, d, sizeof bits);
    p.Fixed64(4, bits);
  } else if (auto* l = std::get_if<std::vector<std::string>>(&v)) {
    // A list nests twice: each string is an AnyValue of its own inside the array message, which is
    // field 5 here. An empty list still writes field 5, with length 0, so it differs from no
    // value.
    Proto array;
    for (const auto& s : *l) {
      Proto item;
      item.Bytes(1, s);
      array.Message(1, item);
    }
    p.Message(5, array);
  }
  return p;
}

// Repeated KeyValue fields.
void Attributes(Proto& into, int field, const std::vector<Attribute>& attrs) {
  for (const auto& a : attrs) {
    // A repeated field is the same tag written once per element, so order is kept and duplicate
    // keys go out as they are.
    Proto kv;
    kv.Bytes(1, a.key);
    kv.Message(2, AnyValue(a.value));
    into.Message(field, kv);
  }
}

constexpr uint64_t kSpanKindInternal = 1;
constexpr uint32_t kFlagSampled = 0x01;

// Messages are built from the inside out: spans into the scope, scope into the resource, resource
// into the request. The whole batch shares one resource and one scope.
std::string ExportRequest(const std::vector<SpanData>& spans, const Resource& resource, const std::string& scope) {
  Proto scope_spans;
  Proto sc;
  sc.Bytes(1, scope);
  scope_spans.Message(1, sc);
  for (const auto& s : spans) {
    Proto span;
    // The IDs travel as raw bytes, 16 and 8 of them, not as hex text.
    span.Bytes(1, std::string_view(reinterpret_cast<const char*>(s.trace_id.data()), s.trace_id.size()));
    span.Bytes(2, std::string_view(reinterpret_cast<const char*>(s.span_id.data()), s.span_id.size()));
    span.Bytes(5, s.name);
    span.Varint(6, kSpanKindInternal);
    span.Fixed64(7, s.start_unix_nano);
    span.Fixed64(8, s.end_unix_nano);
    Attributes(span, 9, s.attributes);
    for (const auto& e : s.events) {
      Proto ev;
      ev.Fixed64(1, e.time_unix_nano);
      ev.Bytes(2, e.name);
      Attributes(ev, 3, e.attributes);
      span.Message(11, ev);
    }
    // A missing status reads as unset at the receiver, so nothing is written for it.
    if (s.status != StatusCode::kUnset) {
      Proto st;
      if (!s.status_message.empty()) st.Bytes(2, s.status_message);
      // The enum's number goes out unchanged, so the values of StatusCode must stay equal to the
      // protocol's.
      st.Varint(3, static_cast<uint64_t>(s.status));
      span.Message(15, st);
    }
    span.Fixed32(16, kFlagSampled);
    scope_spans.Message(2, span);
  }
  Proto res;
  Attributes(res, 1, resource.attributes);
  Proto resource_spans;
  resource_spans.Message(1, res);
  resource_spans.Message(2, scope_spans);
  Proto request;
  request.Message(1, resource_spans);
  return request.str();
}

// gRPC addresses a method as /package.Service/Method. The endpoint is put straight in front of it,
// so it must be a bare host:port.
constexpr std::string_view kExportPath = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";

bool g_debug = false;

void DebugLog(const std::string& line) {
  if (g_debug) std::fprintf(stderr, "otlp: %s\n", line.c_str());
}

// The names of gRPC's status codes, as errors show them.
std::string_view CodeName(int code) {
  // The position is the code, so the order must not change: 14 is Unavailable.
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
    // Both digits are checked first because std::stoi throws on text that is no number. A broken
    // escape is copied as it stands: "a%20b" becomes "a b", while "100%" stays "100%".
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
  // Byte 0 is the compression flag, left at zero; the next four hold the length, highest byte
  // first. A message of 300 bytes starts 00 00 00 01 2C.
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
    // The deadline is a point in wall-clock time, the context takes a duration. The cast rounds
    // down, so less than a millisecond left counts as expired and no request is sent.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::system_clock::now());
    if (left.count() <= 0) return Fail("traces export: context deadline exceeded");
    auto [ctx, cancel] = ctx::WithTimeout(ctx::Background(), left);
    http::Request r{.method = "POST", .url = url_};
    r.header.Set("Content-Type", "application/grpc");
    // gRPC requires this header, as the outcome of a call arrives in the trailers.
    r.header.Set("TE", "trailers");
    // Tells the collector the same limit the context sets on this side. gRPC allows at most eight
    // digits, hence the cap; 2500 ms is sent as "2500m".
    r.header.Set("grpc-timeout", std::to_string(std::min<int64_t>(left.count(), 99999999)) + "m");
    for (const auto& [k, v] : headers_) r.header.Add(k, v);
    r.body = Frame(ExportRequest(spans, resource, scope));
    DebugLog("POST " + url_ + " (" + std::to_string(spans.size()) + " spans, " + std::to_string(r.body->size()) +
             " bytes)");
    auto resp = client_.Do(ctx, r);
    if (!resp) {
      DebugLog(resp.error().Message());
      return Fail("traces export: " + resp.error().Message());
    }
    DebugLog(resp->proto + " " + resp->status);
    if (resp->proto != "HTTP/2.0") return Fail("traces export: the collector does not speak HTTP/2");
    // A gRPC server answers 200 even when the call fails, so another status comes from something
    // that did not handle the call as gRPC, such as a proxy.
    if (resp->status_code != 200) return Fail("traces export: unexpected HTTP status " + resp->status);
    // Trailers carry the call's status; a failure may come in the head
    // alone ("Trailers-Only").
    const http::Header& fields = resp->trailer.Has("grpc-status") ? resp->trailer : resp->header;
    if (!fields.Has("grpc-status")) return Fail("traces export: the reply carries no grpc-status");
    int code = std::atoi(fields.Get("grpc-status").c_str());
    if (code == 0) return Ok();
    std::string message = PercentDecode(fields.Get("grpc-message"));
    DebugLog("grpc-status " + std::to_string(code) + " " + message);
    // The code's name stands in only when the server sent no text; otherwise the number appears in
    // the debug log alone.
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
    // Keys that differ only in case fall together. The source map is sorted by byte, capitals
    // first, so of "X-Key" and "x-key" the value of "x-key" is kept.
    headers[key] = v;
  }
  // gRPC needs HTTP/2, and a plain connection has no TLS handshake in which to agree on it, so the
  // client is told to assume it. Export still checks the reply's protocol.
  http::Options o{.user_agent = "qo-otlp", .http_version = http::HTTPVersion::kHTTP2PriorKnowledge};
  o.tls.ca_file = options.ca_file;
  // Roots as TLS clients of this system read them: the system's, the files
  // and folders of SSL_CERT_FILE and SSL_CERT_DIR, and the file of
  // GRPC_DEFAULT_SSL_ROOTS_FILE_PATH, which gRPC's own runtime reads.
  for (const char* var : {"SSL_CERT_FILE", kGRPCRootsEnv}) {
    const char* v = std::getenv(var);
    // An explicit ca_file replaces the other roots, so the environment's are added only without
    // one.
    if (options.ca_file.empty() && v != nullptr && *v != '\0') o.tls.extra_ca_files.emplace_back(v);
  }
  if (const char* v = std::getenv("SSL_CERT_DIR"); options.ca_file.empty() && v != nullptr && *v != '\0') {
    std::string_view dirs(v);
    while (!dirs.empty()) {
      size_t colon = dirs.find(':');
      // Empty entries are passed over: "/a::/b" adds "/a" and "/b".
      if (colon != 0) o.tls.extra_ca_dirs.emplace_back(dirs.substr(0, colon));
      // Must come before the next line: npos + 1 wraps to 0, which would remove nothing and loop
      // forever.
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  o.connect_timeout = std::chrono::milliseconds(5000);
  std::string url = (options.insecure ? "http://" : "https://") + options.endpoint + std::string(kExportPath);
  return std::shared_ptr<SpanExporter>(std::make_shared<OTLPExporter>(http::Client(std::move(o)), std::move(url),
                                                                      std::move(headers)));
}

}  // namespace qo::otel
