// Hand-off of finished spans to the telemetry sender.
//
// gRPC costs a start of qo some 40 threads, 13 MB and a name lookup of the
// collector, so qo never loads it. Its exporter writes each batch, with the
// resource and the collector settings, to an unnamed memory file and starts
// the sender `qo-otlp` (found beside the executable) on it. The sender runs
// detached: a session of its own with no terminal, standard output and error
// on /dev/null and no other descriptor of qo, so `qo ... | cat` ends when qo
// ends. qo does not wait for it to start: the command's own time and memory
// stay those of a run with telemetry off. The sender sends the batch over
// OTLP/gRPC by the deadline qo gave (the exit routine's 1 second), at a low
// priority, and exits; at the deadline it gives up, so it never outlives qo
// by more than that.
//
// With `debug` (the "telemetry.debug" key) the exporter waits for the
// sender's result until the deadline, so that a failed export is reported as
// before, and the sender writes the RPC library's log to qo's standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/otel/trace.h"
#include "lib/errors/errors.h"

namespace qo::otel {

inline constexpr const char* kSenderName = "qo-otlp";

// What the sender is given: one batch and where to send it.
struct HandOff {
  std::string endpoint;  // host:port
  std::map<std::string, std::string> headers;
  bool insecure = false;
  bool debug = false;
  std::string scope;
  Resource resource;
  std::vector<SpanData> spans;
  // Wall-clock deadline in nanoseconds since the Unix epoch.
  uint64_t deadline_unix_nano = 0;
};

std::string EncodeHandOff(const HandOff& h);
// Fails on anything but a whole hand-off of this format.
Result<HandOff> DecodeHandOff(std::string_view data);

struct HandOffOptions {
  std::string endpoint;  // host:port
  std::map<std::string, std::string> headers;
  bool insecure = false;
  bool debug = false;
  // The sender's path; empty: SenderPath().
  std::string sender;
};

// The sender beside the running executable, else the one the build made;
// empty when neither is an executable file.
std::string SenderPath();

// An exporter that hands every batch to a new sender process. Fails when the
// sender cannot be found.
Result<std::shared_ptr<SpanExporter>> NewHandOffExporter(HandOffOptions options);

// The sender's work: reads a hand-off from `in_fd` to its end, sends it with
// `send` (which sets up the RPC library's logging from the hand-off's
// `debug` itself) and writes the error text, if any, to `out_fd`. Returns
// the process's exit status: 0 when sent.
using SendFunc = std::function<Status(const HandOff&)>;
int RunSender(int in_fd, int out_fd, const SendFunc& send);

}  // namespace qo::otel
