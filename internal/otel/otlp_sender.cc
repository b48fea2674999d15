// qo-otlp, the telemetry sender: sends the batch of spans that qo hands it
// on standard input to the collector over OTLP/gRPC (see handoff.h).
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "internal/otel/handoff.h"
#include "internal/otel/otlp.h"

int main() {
  using namespace qo::otel;
  int status = RunSender(0, 1, [](const HandOff& h) -> qo::Status {
    SetRPCLogging(h.debug);
    auto exporter = QO_TRY(NewOTLPTraceExporter(OTLPOptions{h.endpoint, h.headers, h.insecure}));
    std::chrono::system_clock::time_point deadline(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(h.deadline_unix_nano)));
    return exporter->Export(h.spans, h.resource, h.scope, deadline);
  });
  std::fflush(nullptr);
  // Without the RPC library's teardown, which may wait on its threads.
  _exit(status);
}
