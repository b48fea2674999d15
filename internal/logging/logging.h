// Structured logging: one JSON object per line.
//
// A `Sink` receives messages with V-levels (0 information, 1 and more debug)
// or explicit levels, key-value fields and names; a `Logger` is the handle
// code logs through. `NewJSONLogger` writes lines like
//   {"level":"info","ts":"2026-01-02T15:04:05Z","logger":"qo","msg":"text","key":"value"}
// to a writer (standard error by default), dropping messages below its
// minimum level; `Discard()` drops everything.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/errors/errors.h"
#include "lib/gofmt/time.h"

namespace qo::logging {

enum class Level { kDebug, kInfo, kWarn, kError, kFatal };

// "debug", "info", "warn", "error", "fatal".
std::string_view LevelName(Level level);

// One key-value pair of a log message.
struct Field {
  std::string key;
  nlohmann::json value;
};
using Fields = std::vector<Field>;

// The field "error" with the error's text.
Field ErrorField(const Error& err);

// Where log messages go. V-levels follow the usual convention: 0 is
// information, 1 and more are debug messages.
class Sink {
 public:
  virtual ~Sink() = default;

  // Called once when a logger is built over the sink; `call_depth` is the
  // number of frames between the caller and the sink.
  virtual void Init(int call_depth) { (void)call_depth; }
  // Whether a message at V-level `v` would be written.
  virtual bool Enabled(int v) = 0;
  virtual void Info(int v, std::string_view msg, const Fields& fields) = 0;
  // An error message; `err` may be null.
  virtual void Error(const qo::Error* err, std::string_view msg, const Fields& fields) = 0;
  // A message at an explicit level (warnings have no V-level). The default
  // maps debug to V-level 1, information to 0 and the rest to Error.
  virtual void Log(Level level, std::string_view msg, const Fields& fields);
  // A sink that adds `fields` to every message.
  virtual std::shared_ptr<Sink> WithValues(const Fields& fields) = 0;
  // A sink whose logger name has `name` appended (joined with ".").
  virtual std::shared_ptr<Sink> WithName(std::string_view name) = 0;
};

// Sinks that report a caller location implement this to skip wrapper frames.
class CallDepthSink {
 public:
  virtual ~CallDepthSink() = default;
  virtual std::shared_ptr<Sink> WithCallDepth(int depth) = 0;
};

// The handle code logs through. Cheap to copy. A default Logger discards.
class Logger {
 public:
  Logger();
  explicit Logger(std::shared_ptr<Sink> sink);

  void Debug(std::string_view msg, const Fields& fields = {}) const;
  void Info(std::string_view msg, const Fields& fields = {}) const;
  void Warn(std::string_view msg, const Fields& fields = {}) const;
  void Error(std::string_view msg, const Fields& fields = {}) const;
  // An error message with the field "error" holding `err`'s text.
  void Error(const qo::Error& err, std::string_view msg, const Fields& fields = {}) const;
  bool DebugEnabled() const { return sink_->Enabled(1); }

  Logger With(const Fields& fields) const { return Logger(sink_->WithValues(fields)); }
  Logger Named(std::string_view name) const { return Logger(sink_->WithName(name)); }

  const std::shared_ptr<Sink>& sink() const { return sink_; }

 private:
  std::shared_ptr<Sink> sink_;
};

// Receives each finished line, newline included, in one call.
using Writer = std::function<void(std::string_view line)>;

// A writer to standard error (whole lines in single writes).
Writer StderrWriter();

struct JSONOptions {
  // Messages below this level are dropped.
  Level level = Level::kInfo;
  // The logger name ("logger" key); omitted when empty.
  std::string name;
  // The clock for "ts"; the local time by default.
  std::function<gofmt::Time()> clock;
};

// A sink writing JSON lines: "level", "ts" (RFC 3339), "logger" (when
// named), "msg", then the fields in the order they were given (values added
// with WithValues first). Error messages carry "error". Lines from the same
// sink and the sinks derived from it never interleave.
std::shared_ptr<Sink> NewJSONSink(Writer writer, JSONOptions options);
Logger NewJSONLogger(Writer writer, JSONOptions options);
// The JSON logger on standard error.
Logger NewJSONLogger(JSONOptions options);

// A logger that writes nothing.
Logger Discard();

}  // namespace qo::logging
