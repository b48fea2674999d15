// The OTLP/gRPC trace exporter: sends batches of spans to a collector's
// TraceService with the configured headers as call metadata, as one unary
// gRPC call over HTTP/2 (plain with prior knowledge, or TLS). It lives in
// the library internal_otel_otlp, which only the telemetry sender qo-otlp
// (and tests) link: qo hands its spans to that sender (handoff.h).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/otel/trace.h"

namespace qo::otel {

// A file of PEM roots the exporter trusts besides the system's (and those
// of SSL_CERT_FILE and SSL_CERT_DIR), as gRPC's runtime does.
inline constexpr const char* kGRPCRootsEnv = "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH";

struct OTLPOptions {
  std::string endpoint;  // host:port
  std::map<std::string, std::string> headers;
  bool insecure = false;  // plain connection instead of TLS
  // Trusted roots for TLS (PEM file) in place of the system's; when empty,
  // the system's with those the environment adds (kGRPCRootsEnv,
  // SSL_CERT_FILE, SSL_CERT_DIR).
  std::string ca_file;
};

Result<std::shared_ptr<SpanExporter>> NewOTLPTraceExporter(const OTLPOptions& options);

// When `debug`, the exporter writes each call and its outcome to standard
// error.
void SetRPCLogging(bool debug);

}  // namespace qo::otel
