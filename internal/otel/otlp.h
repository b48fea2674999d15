// The OTLP/gRPC trace exporter: sends batches of spans to a collector's
// TraceService with the configured headers as call metadata. It lives in the
// library internal_otel_otlp, which only the telemetry sender qo-otlp (and
// tests) link: qo hands its spans to that sender (handoff.h) and never loads
// gRPC itself.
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
