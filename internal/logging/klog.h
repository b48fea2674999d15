// Routing of the Kubernetes client's own log output.
//
// Our Kubernetes client logs requests and responses the klog way: a message
// has a verbosity level and is written only when the process-wide verbosity
// is at least that level (`KlogEnabled`). By default the verbosity is 0 and
// messages go nowhere. `SetKlogLogger` routes them into the program's logger:
// levels 3 and below arrive as information lines, higher levels as debug
// lines.
#pragma once

#include <memory>
#include <string_view>

#include "internal/logging/logging.h"

namespace qo::logging {

// Wraps a sink of the program's logger as the Kubernetes client's sink.
class KlogFilter : public Sink, public CallDepthSink {
 public:
  explicit KlogFilter(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

  void Init(int call_depth) override { sink_->Init(call_depth); }
  // Always true: the verbosity and the wrapped sink do the filtering.
  bool Enabled(int) override { return true; }
  void Info(int level, std::string_view msg, const Fields& fields) override;
  void Error(const qo::Error* err, std::string_view msg, const Fields& fields) override {
    sink_->Error(err, msg, fields);
  }
  // Derived sinks stay filtered, so their levels are mapped too.
  std::shared_ptr<Sink> WithValues(const Fields& fields) override;
  std::shared_ptr<Sink> WithName(std::string_view name) override;
  std::shared_ptr<Sink> WithCallDepth(int depth) override;

  const std::shared_ptr<Sink>& wrapped() const { return sink_; }

 private:
  std::shared_ptr<Sink> sink_;
};

// Klog level to V-level: 3 and below are information (0), above 3 debug (1).
int KlogToLogrLevel(int level);

// Routes the Kubernetes client's log output into `logger` with verbosity
// `debug_level` + 3. Process-wide; the last call wins.
void SetKlogLogger(int debug_level, const Logger& logger);

// The Kubernetes client's side: whether messages at `level` are written, and
// writing them.
int KlogVerbosity();
bool KlogEnabled(int level);
void KlogInfo(int level, std::string_view msg, const Fields& fields = {});
void KlogError(const qo::Error* err, std::string_view msg, const Fields& fields = {});

// Puts the routing back to its initial state (verbosity 0, no output).
void ResetKlog();

}  // namespace qo::logging
