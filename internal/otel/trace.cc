/*
 * Carries spans from their start to an exporter. A Tracer makes a Span, which gathers its data
 * under its own lock; ending it passes a copy through the provider to the processor, which queues
 * it and calls the exporter with a batch. One processor exports from a background thread, the
 * other on the calling thread, and both let go of their lock during the export. Shutdown takes the
 * same path: the provider closes itself first, then the processor drains its queue until a
 * deadline. Spans must end before that, since later ones are dropped.
 */
#include "internal/otel/trace.h"

#include <cstdlib>
#include <algorithm>
#include <random>

namespace qo::otel {

Attribute String(std::string key, std::string value) { return {std::move(key), Value(std::move(value))}; }
Attribute Bool(std::string key, bool value) { return {std::move(key), Value(value)}; }
Attribute Int(std::string key, int64_t value) { return {std::move(key), Value(value)}; }
Attribute Strings(std::string key, std::vector<std::string> value) { return {std::move(key), Value(std::move(value))}; }

uint64_t NowUnixNano() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A replaced key keeps its place and new keys go to the end: {a=1, b=2} merged with {b=3, c=4}
// gives {a=1, b=3, c=4}.
Resource Resource::Merge(const Resource& over) const {
  Resource out = *this;
  for (const auto& a : over.attributes) {
    bool replaced = false;
    for (auto& b : out.attributes) {
      if (b.key == a.key) {
        b.value = a.value;
        replaced = true;
      }
    }
    if (!replaced) out.attributes.push_back(a);
  }
  return out;
}

namespace {

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Strict, unlike a lenient decoder: a cut-off or non-hex escape returns false, and `out` then
// holds a partial result the caller must discard. "a%2Cb" gives "a,b", from 2 * 16 + 12 = 44.
bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// One generator per thread, so drawing needs no lock. Two draws of the random device are joined to
// fill the 64-bit seed.
std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }());
  return rng;
}

template <size_t N>
void RandomID(std::array<uint8_t, N>& id) {
  // An ID of all zeros means "invalid" in tracing, so it is drawn again.
  do {
    for (auto& b : id) b = static_cast<uint8_t>(Rng()());
  } while (std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; }));
}

}  // namespace

Resource EnvironmentResource() {
  Resource r;
  if (const char* env = std::getenv("OTEL_RESOURCE_ATTRIBUTES"); env && *env) {
    std::string_view rest = env;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      // Moved on before the item is examined, so each `continue` below goes to the next entry.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      size_t eq = item.find('=');
      if (eq == std::string_view::npos) continue;
      std::string key = Trim(item.substr(0, eq));
      std::string value;
      // The split is at the first '=', so "a=b=c" gives the value "b=c". Trimming comes before
      // decoding, which lets an encoded space (%20) at either end survive.
      if (key.empty() || !PercentDecode(Trim(item.substr(eq + 1)), value)) continue;
      r = r.Merge(Resource{{String(key, value)}});
    }
  }
  if (const char* name = std::getenv("OTEL_SERVICE_NAME"); name && *name) {
    // Merged last, so it wins over a service.name in the attribute list.
    r = r.Merge(Resource{{String("service.name", name)}});
  }
  return r;
}

// ---- batch processor ----

struct BatchSpanProcessor::State {
  std::shared_ptr<SpanExporter> exporter;
  Resource resource;
  std::string scope;
  BatchOptions options;

  // Guards the queue and the fields below it. Those above are set before the thread starts and not
  // changed afterwards, so the export can read them unlocked.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<SpanData> queue;
  bool stopping = false;
  bool stopped = false;
  std::chrono::system_clock::time_point stop_deadline{};
  Status last_export = Ok();

  // The caller holds `lock`, and holds it again on return. In between it is released, so the queue
  // and the flags may have changed and must be read afresh.
  void ExportSome(std::unique_lock<std::mutex>& lock, std::chrono::system_clock::time_point deadline) {
    std::vector<SpanData> batch;
    while (!queue.empty() && batch.size() < options.max_export_batch_size) {
      batch.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    // The delay can run out with nothing queued; the exporter is then not called.
    if (batch.empty()) return;
    lock.unlock();
    Status st = exporter->Export(batch, resource, scope, deadline);
    lock.lock();
    last_export = st;
  }

  void Loop() {
    std::unique_lock lock(mu);
    while (!stopping) {
      // Wakes for a full batch, for a stop, or after the delay with whatever is there.
      cv.wait_for(lock, options.schedule_delay,
                  [&] { return stopping || queue.size() >= options.max_export_batch_size; });
      if (stopping) break;
      // One batch a pass. If another full one waits, the next wait returns at once: with the
      // default 512, 1100 spans go out as two batches in a row and 76 wait for the delay.
      ExportSome(lock, std::chrono::system_clock::now() + options.export_timeout);
    }
    while (!queue.empty() && std::chrono::system_clock::now() < stop_deadline) ExportSome(lock, stop_deadline);
    // Set even when the deadline cut the drain short; spans still queued are then given up.
    stopped = true;
    cv.notify_all();
  }
};

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, Resource resource, std::string scope,
                                       BatchOptions options)
    : state_(std::make_shared<State>()) {
  state_->exporter = std::move(exporter);
  state_->resource = std::move(resource);
  state_->scope = std::move(scope);
  state_->options = options;
  // The thread shares ownership of the state, so an export still running can outlive the
  // processor, and nobody has to join it.
  std::thread([s = state_] { s->Loop(); }).detach();
}

BatchSpanProcessor::~BatchSpanProcessor() {
  std::lock_guard lock(state_->mu);
  if (!state_->stopping) {
    state_->stopping = true;
    // Without an earlier Shutdown the deadline is already now, so queued spans are dropped and the
    // destructor does not wait for an export.
    state_->stop_deadline = std::chrono::system_clock::now();
    state_->cv.notify_all();
  }
}

void BatchSpanProcessor::OnEnd(SpanData span) {
  std::lock_guard lock(state_->mu);
  // A full queue drops the new span and keeps the older ones.
  if (state_->stopping || state_->queue.size() >= state_->options.max_queue_size) return;
  state_->queue.push_back(std::move(span));
  if (state_->queue.size() >= state_->options.max_export_batch_size) state_->cv.notify_all();
}

Status BatchSpanProcessor::Shutdown(const ctx::Ctx& ctx) {
  auto deadline = std::chrono::system_clock::now() + std::chrono::hours(24);
  if (auto d = ctx.Deadline()) {
    // The context's deadline is on another clock, so the time left is carried over rather than the
    // time itself.
    deadline = std::chrono::system_clock::now() +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(*d - ctx::Clock::now());
  }
  std::unique_lock lock(state_->mu);
  // The first call sets the deadline for the drain; a later one only waits for it to finish.
  if (!state_->stopping) {
    state_->stopping = true;
    state_->stop_deadline = deadline;
    state_->cv.notify_all();
  }
  while (!state_->stopped && !ctx.Done() && std::chrono::system_clock::now() < deadline) {
    // The end of the context does not signal `cv`, so it is polled every 20 ms.
    state_->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  if (!state_->stopped) return Fail(Errorf("span processor shutdown: {}", "context deadline exceeded"));
  // The result of the latest export alone, which may have run before this call.
  return state_->last_export;
}

Status SpanProcessor::ShutdownBy(std::chrono::system_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<ctx::Clock::duration>(deadline - std::chrono::system_clock::now());
  auto [c, cancel] = ctx::WithDeadline(ctx::Background(), ctx::Clock::now() + left);
  Status st = Shutdown(c);
  cancel();
  return st;
}

// ---- deferred processor ----

DeferredSpanProcessor::DeferredSpanProcessor(std::shared_ptr<SpanExporter> exporter, Resource resource,
                                             std::string scope, BatchOptions options)
    : exporter_(std::move(exporter)), resource_(std::move(resource)), scope_(std::move(scope)), options_(options) {}

void DeferredSpanProcessor::OnEnd(SpanData span) {
  std::vector<SpanData> batch;
  {
    std::lock_guard lock(mu_);
    if (stopped_ || queue_.size() >= options_.max_queue_size) return;
    queue_.push_back(std::move(span));
    if (queue_.size() < options_.max_export_batch_size) return;
    // Empties the queue under the lock, so other threads can go on adding while this one exports.
    batch.swap(queue_);
  }
  (void)exporter_->Export(batch, resource_, scope_, std::chrono::system_clock::now() + options_.export_timeout);
}

Status DeferredSpanProcessor::Shutdown(const ctx::Ctx& ctx) {
  // Without a deadline in the context, one export_timeout covers the whole shutdown.
  auto deadline = std::chrono::system_clock::now() + options_.export_timeout;
  if (auto d = ctx.Deadline()) {
    deadline = std::chrono::system_clock::now() +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(*d - ctx::Clock::now());
  }
  return ShutdownUntil(deadline, ctx);
}

Status DeferredSpanProcessor::ShutdownBy(std::chrono::system_clock::time_point deadline) {
  return ShutdownUntil(deadline, ctx::Background());
}

Status DeferredSpanProcessor::ShutdownUntil(std::chrono::system_clock::time_point deadline, const ctx::Ctx& ctx) {
  std::vector<SpanData> pending;
  {
    std::lock_guard lock(mu_);
    // A second call returns at once and does not wait for a first one still exporting.
    if (stopped_) return Ok();
    stopped_ = true;
    pending.swap(queue_);
  }
  Status last = Ok();
  // OnEnd sends full batches itself, so less than one batch is normally left for this loop.
  for (size_t at = 0; at < pending.size(); at += options_.max_export_batch_size) {
    if (ctx.Done() || std::chrono::system_clock::now() >= deadline) {
      return Fail(Errorf("span processor shutdown: {}", "context deadline exceeded"));
    }
    size_t end = std::min(pending.size(), at + options_.max_export_batch_size);
    std::vector<SpanData> batch(std::make_move_iterator(pending.begin() + static_cast<ptrdiff_t>(at)),
                                std::make_move_iterator(pending.begin() + static_cast<ptrdiff_t>(end)));
    // A failed batch does not stop the rest, and a later success does not clear the failure.
    if (auto st = exporter_->Export(batch, resource_, scope_, deadline); !st) last = st;
  }
  return last;
}

// ---- provider, span, tracer ----

Status TracerProvider::Shutdown(const ctx::Ctx& ctx) {
  std::shared_ptr<SpanProcessor> p;
  {
    std::lock_guard lock(mu_);
    if (shut_) return Ok();
    shut_ = true;
    // Copied so that the processor is called outside the lock; a long shutdown then does not hold
    // up Deliver, which sees `shut_` and drops its span.
    p = processor_;
  }
  return p ? p->Shutdown(ctx) : Ok();
}

Status TracerProvider::ShutdownBy(std::chrono::system_clock::time_point deadline) {
  std::shared_ptr<SpanProcessor> p;
  {
    std::lock_guard lock(mu_);
    if (shut_) return Ok();
    shut_ = true;
    p = processor_;
  }
  return p ? p->ShutdownBy(deadline) : Ok();
}

void TracerProvider::Deliver(SpanData span) {
  std::shared_ptr<SpanProcessor> p;
  {
    std::lock_guard lock(mu_);
    if (shut_) return;
    p = processor_;
  }
  // A shutdown may slip in after the check above; the processors here test their own stop flag and
  // drop the span then.
  if (p) p->OnEnd(std::move(span));
}

Span::Span(std::shared_ptr<TracerProvider> provider, std::string name, std::vector<Attribute> attributes)
    : provider_(std::move(provider)) {
  // A no-op span keeps its empty data and draws no IDs.
  if (!provider_) return;
  data_.name = std::move(name);
  data_.attributes = std::move(attributes);
  data_.start_unix_nano = NowUnixNano();
  // Each span gets a trace ID of its own, so spans are not linked to one another.
  RandomID(data_.trace_id);
  RandomID(data_.span_id);
}

void Span::SetAttributes(std::vector<Attribute> attributes) {
  std::lock_guard lock(mu_);
  if (!provider_ || ended_) return;
  for (auto& a : attributes) {
    bool replaced = false;
    for (auto& b : data_.attributes) {
      if (b.key == a.key) {
        b.value = a.value;
        replaced = true;
      }
    }
    if (!replaced) data_.attributes.push_back(std::move(a));
  }
}

void Span::AddEvent(std::string name, std::vector<Attribute> attributes) {
  std::lock_guard lock(mu_);
  if (!provider_ || ended_) return;
  data_.events.push_back(Event{std::move(name), NowUnixNano(), std::move(attributes)});
}

void Span::SetStatus(StatusCode code, std::string message) {
  std::lock_guard lock(mu_);
  if (!provider_ || ended_) return;
  // An Ok status is final; a description belongs to errors only.
  if (data_.status == StatusCode::kOk) return;
  // Unset and Error can still be replaced: Error then Ok ends as Ok, while Ok then Error stays Ok.
  data_.status = code;
  data_.status_message = code == StatusCode::kError ? std::move(message) : std::string();
}

void Span::End() {
  SpanData done;
  {
    std::lock_guard lock(mu_);
    if (!provider_ || ended_) return;
    // Set under the lock, so of several threads calling End just one delivers the span.
    ended_ = true;
    data_.end_unix_nano = NowUnixNano();
    // Copied, not moved, so Data() still answers after the end.
    done = data_;
  }
  // Outside the lock, since delivery may run a whole export on this thread.
  provider_->Deliver(std::move(done));
}

SpanData Span::Data() const {
  std::lock_guard lock(mu_);
  return data_;
}

// The caller must call End: Span has no destructor that does, so a span merely released is never
// exported.
std::shared_ptr<Span> Tracer::Start(std::string name, std::vector<Attribute> attributes) const {
  return std::make_shared<Span>(provider_, std::move(name), std::move(attributes));
}

}  // namespace qo::otel
