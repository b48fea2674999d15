// The OTLP/gRPC trace exporter: sends batches of spans to a collector's
// TraceService with the configured headers as call metadata. The gRPC
// channel is made when the exporter is made, so nothing of gRPC runs while
// telemetry is off.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/otel/trace.h"

namespace qo::otel {

struct OTLPOptions {
  std::string endpoint;  // host:port
  std::map<std::string, std::string> headers;
  bool insecure = false;  // plain connection instead of TLS
};

Result<std::shared_ptr<SpanExporter>> NewOTLPTraceExporter(const OTLPOptions& options);

// Routes the gRPC library's log: information, warnings and errors to
// standard error when `debug`, else nowhere.
void SetRPCLogging(bool debug);

}  // namespace qo::otel
