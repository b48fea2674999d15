// qo-otlp, the telemetry sender: sends the batch of spans that qo hands it
// on standard input to the collector over OTLP/gRPC (see handoff.h).
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "internal/otel/handoff.h"
#include "internal/otel/otlp.h"

int main() {
  using namespace qo::otel;
  // A background task: it runs only on time no other task wants
  // (SCHED_IDLE, which any process may choose for itself), so that a
  // command run right after qo does not compete with the RPC library's
  // dozens of threads. qo starts it so already (handoff.cc); this holds when
  // it is started otherwise. Past the deadline it gives up all the same.
  sched_param idle{};
  ::sched_setscheduler(0, SCHED_IDLE, &idle);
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
