// A small tracing model: spans with attributes, events and a status, a
// tracer provider that hands ended spans to a processor, a batching
// processor and the exporter interface it feeds. Spans of a tracer without a
// provider (telemetry off) record nothing.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"

namespace qo::otel {

using Value = std::variant<std::string, bool, int64_t, double, std::vector<std::string>>;

struct Attribute {
  std::string key;
  Value value;
  bool operator==(const Attribute&) const = default;
};

Attribute String(std::string key, std::string value);
Attribute Bool(std::string key, bool value);
Attribute Int(std::string key, int64_t value);
Attribute Strings(std::string key, std::vector<std::string> value);

struct Event {
  std::string name;
  uint64_t time_unix_nano = 0;
  std::vector<Attribute> attributes;
};

enum class StatusCode { kUnset = 0, kOk = 1, kError = 2 };

using TraceID = std::array<uint8_t, 16>;
using SpanID = std::array<uint8_t, 8>;

// An ended span as exporters see it.
struct SpanData {
  TraceID trace_id{};
  SpanID span_id{};
  std::string name;
  uint64_t start_unix_nano = 0;
  uint64_t end_unix_nano = 0;
  std::vector<Attribute> attributes;
  std::vector<Event> events;
  StatusCode status = StatusCode::kUnset;
  std::string status_message;
};

// Resource attributes: identical keys are replaced, later ones win.
struct Resource {
  std::vector<Attribute> attributes;
  // `over` merged over this: on a key both carry, `over`'s value wins.
  Resource Merge(const Resource& over) const;
};

// The resource the process environment describes: OTEL_RESOURCE_ATTRIBUTES
// ("k=v,k2=v2", values percent-decoded) and OTEL_SERVICE_NAME. Malformed
// entries are skipped.
Resource EnvironmentResource();

// Receives spans as they end; exports happen in the processor's own time.
class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void OnEnd(SpanData span) = 0;
  // Exports what is pending and stops; gives up when `ctx` ends.
  virtual Status Shutdown(const ctx::Ctx& ctx) = 0;
  // The same, giving up at `deadline`. The default shuts down with a context
  // that ends then.
  virtual Status ShutdownBy(std::chrono::system_clock::time_point deadline);
};

// Sends finished spans somewhere.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Exports one batch; must return by `deadline`.
  virtual Status Export(const std::vector<SpanData>& spans, const Resource& resource, const std::string& scope,
                        std::chrono::system_clock::time_point deadline) = 0;
};

struct BatchOptions {
  size_t max_queue_size = 2048;
  std::chrono::milliseconds schedule_delay{5000};
  std::chrono::milliseconds export_timeout{30000};
  size_t max_export_batch_size = 512;
};

// Collects ended spans and exports them in batches from one background
// thread: when a full batch is waiting, every `schedule_delay`, and at
// shutdown. Spans beyond `max_queue_size` are dropped. Shutdown never waits
// past its context: an export still running then is abandoned.
class BatchSpanProcessor : public SpanProcessor {
 public:
  BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, Resource resource, std::string scope,
                     BatchOptions options = {});
  ~BatchSpanProcessor() override;
  void OnEnd(SpanData span) override;
  Status Shutdown(const ctx::Ctx& ctx) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Keeps ended spans and exports them on the calling thread: all of them at
// shutdown, and a full batch as soon as one is waiting. It has no thread of
// its own, so nothing waits on scheduling; meant for an exporter that returns
// at once (the hand-off to the telemetry sender, handoff.h). Spans beyond
// `max_queue_size` are dropped.
class DeferredSpanProcessor : public SpanProcessor {
 public:
  DeferredSpanProcessor(std::shared_ptr<SpanExporter> exporter, Resource resource, std::string scope,
                        BatchOptions options = {});
  void OnEnd(SpanData span) override;
  Status Shutdown(const ctx::Ctx& ctx) override;
  // Needs no context, so starts no deadline timer.
  Status ShutdownBy(std::chrono::system_clock::time_point deadline) override;

 private:
  Status ShutdownUntil(std::chrono::system_clock::time_point deadline, const ctx::Ctx& ctx);
  std::shared_ptr<SpanExporter> exporter_;
  Resource resource_;
  std::string scope_;
  BatchOptions options_;
  std::mutex mu_;
  std::vector<SpanData> queue_;
  bool stopped_ = false;
};

class Span;

// Creates spans and hands them to its processor when they end.
class TracerProvider : public std::enable_shared_from_this<TracerProvider> {
 public:
  explicit TracerProvider(std::shared_ptr<SpanProcessor> processor) : processor_(std::move(processor)) {}
  // Ends the processor (pending spans exported); later spans are dropped.
  Status Shutdown(const ctx::Ctx& ctx);
  Status ShutdownBy(std::chrono::system_clock::time_point deadline);
  void Deliver(SpanData span);

 private:
  std::mutex mu_;
  std::shared_ptr<SpanProcessor> processor_;
  bool shut_ = false;
};

// One span. Methods are safe from any thread; after End() they do nothing.
class Span {
 public:
  Span(std::shared_ptr<TracerProvider> provider, std::string name, std::vector<Attribute> attributes);
  void SetAttributes(std::vector<Attribute> attributes);
  void AddEvent(std::string name, std::vector<Attribute> attributes = {});
  void SetStatus(StatusCode code, std::string message);
  void End();
  // Records anything at all (false for spans of a no-op tracer).
  bool IsRecording() const { return provider_ != nullptr; }
  // A copy of what has been recorded so far.
  SpanData Data() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<TracerProvider> provider_;
  SpanData data_;
  bool ended_ = false;
};

class Tracer {
 public:
  // Without a provider every span is a no-op.
  explicit Tracer(std::shared_ptr<TracerProvider> provider = nullptr) : provider_(std::move(provider)) {}
  std::shared_ptr<Span> Start(std::string name, std::vector<Attribute> attributes = {}) const;

 private:
  std::shared_ptr<TracerProvider> provider_;
};

uint64_t NowUnixNano();

}  // namespace qo::otel
