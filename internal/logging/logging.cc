/*
 * Turns log calls into JSON lines and passes each to a writer. A Logger forwards to its Sink;
 * JSONSink drops messages below its level, builds the whole line, then calls the writer under a
 * mutex. Sinks derived through WithValues or WithName are new objects that share the writer, clock
 * and mutex, while level, name and fields stay fixed once built. A Logger without a sink uses a
 * shared one that drops everything.
 */
#include "internal/logging/logging.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <mutex>

#include "lib/json/write.h"

namespace qo::logging {
namespace {

class DiscardSink : public Sink {
 public:
  bool Enabled(int) override { return false; }
  void Info(int, std::string_view, const Fields&) override {}
  void Error(const qo::Error*, std::string_view, const Fields&) override {}
  void Log(Level, std::string_view, const Fields&) override {}
  std::shared_ptr<Sink> WithValues(const Fields&) override { return Self(); }
  std::shared_ptr<Sink> WithName(std::string_view) override { return Self(); }

  static std::shared_ptr<Sink> Self() {
    // One instance is enough because it holds no state; deriving from it returns the same object
    // again.
    static const std::shared_ptr<Sink> sink = std::make_shared<DiscardSink>();
    return sink;
  }
};

void AppendJSONValue(std::string& out, const nlohmann::json& v) {
  json::WriteOptions opts;
  opts.escape_html = false;
  if (json::AppendValue(out, v, opts)) return;
  // Values JSON cannot hold (NaN, infinities) are written as text.
  if (v.is_number_float()) {
    double d = v.get<double>();
    // NaN must be tested first: it compares false with 0 and would otherwise come out as "-Inf".
    json::AppendQuoted(out, std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf", false);
    return;
  }
  // The replace handler substitutes invalid UTF-8, on which dump would otherwise throw. The
  // value's JSON text is then written as one quoted string.
  json::AppendQuoted(out, v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), false);
}

struct JSONShared {
  Writer writer;
  std::function<gofmt::Time()> clock;
  // Guards the calls to writer. The clock runs outside it, so a clock passed in must allow
  // concurrent calls.
  std::mutex mu;
};

class JSONSink : public Sink, public CallDepthSink, public std::enable_shared_from_this<JSONSink> {
 public:
  JSONSink(std::shared_ptr<JSONShared> shared, Level level, std::string name, Fields fields)
      : shared_(std::move(shared)), level_(level), name_(std::move(name)), fields_(std::move(fields)) {}

  // Relies on Level's enumerators rising in severity, as the check in Log does.
  bool Enabled(int v) override { return level_ <= (v >= 1 ? Level::kDebug : Level::kInfo); }

  void Info(int v, std::string_view msg, const Fields& fields) override {
    Log(v >= 1 ? Level::kDebug : Level::kInfo, msg, fields);
  }

  void Error(const qo::Error* err, std::string_view msg, const Fields& fields) override {
    if (!err) {
      Log(Level::kError, msg, fields);
      return;
    }
    Fields all = fields;
    // Added last, so "error" follows the fields given with the message.
    all.push_back(ErrorField(*err));
    Log(Level::kError, msg, all);
  }

  void Log(Level level, std::string_view msg, const Fields& fields) override {
    if (level < level_) return;
    std::string line = "{\"level\":";
    json::AppendQuoted(line, LevelName(level), false);
    line += ",\"ts\":";
    json::AppendQuoted(line, gofmt::FormatRFC3339(shared_->clock()), false);
    if (!name_.empty()) {
      line += ",\"logger\":";
      json::AppendQuoted(line, name_, false);
    }
    line += ",\"msg\":";
    json::AppendQuoted(line, msg, false);
    // Keys are not checked for duplicates: a key present in both lists appears twice in the line,
    // the sink's own value first.
    for (const Fields* list : {static_cast<const Fields*>(&fields_), &fields}) {
      for (const auto& f : *list) {
        line += ',';
        json::AppendQuoted(line, f.key, false);
        line += ':';
        AppendJSONValue(line, f.value);
      }
    }
    line += "}\n";
    // The line is complete before the lock is taken, so the lock covers just the write. The mutex
    // is not recursive, so a writer must not log back through this sink or one that shares its
    // state.
    std::lock_guard lock(shared_->mu);
    shared_->writer(line);
  }

  std::shared_ptr<Sink> WithValues(const Fields& fields) override {
    Fields all = fields_;
    all.insert(all.end(), fields.begin(), fields.end());
    return std::make_shared<JSONSink>(shared_, level_, name_, std::move(all));
  }

  std::shared_ptr<Sink> WithName(std::string_view name) override {
    std::string joined = name_.empty() ? std::string(name) : name_ + "." + std::string(name);
    return std::make_shared<JSONSink>(shared_, level_, std::move(joined), fields_);
  }

  // Lines carry no caller, so the depth changes nothing.
  std::shared_ptr<Sink> WithCallDepth(int) override { return shared_from_this(); }

 private:
  std::shared_ptr<JSONShared> shared_;
  Level level_;
  std::string name_;
  Fields fields_;
};

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kFatal: return "fatal";
  }
  return "info";
}

Field ErrorField(const qo::Error& err) { return Field{"error", err.Message()}; }

void Sink::Log(Level level, std::string_view msg, const Fields& fields) {
  switch (level) {
    case Level::kDebug: Info(1, msg, fields); return;
    case Level::kInfo: Info(0, msg, fields); return;
    // Warnings land here too, so a sink that does not override Log reports them as errors without
    // an error value.
    default: Error(nullptr, msg, fields); return;
  }
}

Logger::Logger() : sink_(DiscardSink::Self()) {}
// Null becomes the discard sink, so the other methods can use sink_ unchecked. Init runs for With
// and Named as well, since each builds a Logger around the derived sink.
Logger::Logger(std::shared_ptr<Sink> sink) : sink_(sink ? std::move(sink) : DiscardSink::Self()) { sink_->Init(1); }

void Logger::Debug(std::string_view msg, const Fields& fields) const { sink_->Log(Level::kDebug, msg, fields); }
void Logger::Info(std::string_view msg, const Fields& fields) const { sink_->Log(Level::kInfo, msg, fields); }
void Logger::Warn(std::string_view msg, const Fields& fields) const { sink_->Log(Level::kWarn, msg, fields); }
void Logger::Error(std::string_view msg, const Fields& fields) const { sink_->Error(nullptr, msg, fields); }
void Logger::Error(const qo::Error& err, std::string_view msg, const Fields& fields) const {
  sink_->Error(&err, msg, fields);
}

Writer StderrWriter() {
  return [](std::string_view line) {
    while (!line.empty()) {
      ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      // An interrupted write is tried again, and a partial one continues after the n bytes taken.
      // Any other failure, or a write of zero bytes, drops the rest of the line instead of looping
      // forever.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<size_t>(n));
    }
  };
}

std::shared_ptr<Sink> NewJSONSink(Writer writer, JSONOptions options) {
  auto shared = std::make_shared<JSONShared>();
  shared->writer = writer ? std::move(writer) : StderrWriter();
  shared->clock = options.clock ? std::move(options.clock) : [] { return gofmt::LocalNow(); };
  return std::make_shared<JSONSink>(std::move(shared), options.level, std::move(options.name), Fields{});
}

Logger NewJSONLogger(Writer writer, JSONOptions options) { return Logger(NewJSONSink(std::move(writer), std::move(options))); }
Logger NewJSONLogger(JSONOptions options) { return NewJSONLogger(StderrWriter(), std::move(options)); }

Logger Discard() { return Logger(); }

}  // namespace qo::logging
