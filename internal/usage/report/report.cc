/*
 * Builds the content of the billing report: its metadata as indented JSON, and one event per key
 * and window with the count the aggregate gives. Events flow from each window's reader into an
 * aggregate, and from there to the writer.
 */
#include "internal/usage/report/report.h"

#include <vector>

#include "internal/usage/aggregate/aggregate.h"
#include "lib/json/write.h"

namespace qo::usage::report {

Result<std::string> MarshalMeta(const Meta& m) {
  std::string out;
  json::Writer w(out, json::Indented());
  w.BeginObject();
  w.Key("account");
  w.String(m.MorvaneAccount);
  w.Key("time_range");
  w.BeginObject();
  w.Key("start");
  w.String(gofmt::FormatRFC3339Nano(m.TimeRange.Start));
  w.Key("end");
  w.String(gofmt::FormatRFC3339Nano(m.TimeRange.End));
  w.EndObject();
  w.Key("collected_at");
  w.String(gofmt::FormatRFC3339Nano(m.CollectedAt));
  w.EndObject();
  QO_TRY(w.Finish());
  return out;
}

Status MaxResourceCountPerGVKPerMXP(const ctx::Ctx& ctx, event::WindowIterator& it, event::Writer& w) {
  while (it.More()) {
    auto window = it.Next();
    if (!window) return Fail(Wrap(window.error(), "error reading events"));
    // A new aggregate for each window keeps the counts of one window out of the next.
    aggregate::MaxResourceCountPerGVKPerMXP agg;
    while (true) {
      auto e = window->reader->Read(ctx);
      if (!e) {
        if (event::IsEOF(e.error())) break;
        return Fail(e.error());
      }
      QO_TRY(agg.Add(*e));
    }
    // The window is closed before its results are written, so a failed close leaves none of them
    // in the report.
    if (auto s = window->reader->Close(); !s) return Fail(Wrap(s.error(), "error reading events"));
    std::vector<model::MXPGVKEvent> out;
    for (const auto& [key, count] : agg.Counts()) {
      model::MXPGVKEvent e;
      e.Name = model::kMaxResourceCountPerGVKPerMXP;
      e.Tags.Group = key.Group;
      e.Tags.Version = key.Version;
      e.Tags.Kind = key.Kind;
      e.Tags.MXPID = key.MXPID;
      // Results carry the bounds of the whole window, not the times of the events behind them.
      e.Timestamp = window->range.Start;
      e.TimestampEnd = window->range.End;
      e.Value = static_cast<double>(count);
      out.push_back(std::move(e));
    }
    for (const auto& e : out) {
      if (auto s = w.Write(e); !s) return Fail(Wrap(s.error(), "error writing events"));
    }
  }
  return Ok();
}

}  // namespace qo::usage::report
