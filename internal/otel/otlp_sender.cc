// qo-otlp, the telemetry sender: sends the batch of spans that qo hands it
// on standard input to the collector over OTLP/gRPC (see handoff.h).
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "internal/otel/handoff.h"
#include "internal/otel/otlp.h"

int main() {
  using namespace qo::otel;
  // A background task: it yields to the user's work and keeps its threads
  // (the RPC library starts dozens) to one CPU.
  ::setpriority(PRIO_PROCESS, 0, 10);
  cpu_set_t one;
  CPU_ZERO(&one);
  int cpu = ::sched_getcpu();
  CPU_SET(cpu < 0 ? 0 : cpu, &one);
  ::sched_setaffinity(0, sizeof one, &one);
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
