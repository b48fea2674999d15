// The boundary of the OTLP/gRPC exporter module. gRPC and protobuf are
// large to load, so the exporter lives in a shared module that the program
// opens only when telemetry is on; a run with telemetry off never loads
// them. Only types defined wholly in headers cross this boundary, and
// errors cross as text.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "internal/otel/trace.h"

namespace qo::otel {

// An exporter made by the module.
class ModuleExporter {
 public:
  virtual ~ModuleExporter() = default;
  // Exports one batch by `deadline`; the error text, empty on success.
  virtual std::string Export(const std::vector<SpanData>& spans, const Resource& resource, const std::string& scope,
                             std::chrono::system_clock::time_point deadline) = 0;
};

struct ModuleOptions {
  std::string endpoint;  // host:port
  std::map<std::string, std::string> headers;
  bool insecure = false;
};

}  // namespace qo::otel

// The module's entry points, looked up by these names.
extern "C" {
// A new exporter, or null with `error` set.
using QoOTLPNewExporter = qo::otel::ModuleExporter* (*)(const qo::otel::ModuleOptions* options, std::string* error);
// Routes the RPC library's log to standard error (debug) or nowhere.
using QoOTLPSetLogging = void (*)(bool debug);
}
inline constexpr const char* kQoOTLPNewExporter = "qo_otlp_new_exporter";
inline constexpr const char* kQoOTLPSetLogging = "qo_otlp_set_logging";
