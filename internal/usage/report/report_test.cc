/*
 * Checks how the windows of a period become hourly maxima and how those maxima end up in the tar
 * report. Ev builds events, Hours hands them out in one-hour windows with a VecReader for each,
 * and Sink turns what is written into short strings, so the first test can compare a whole run
 * with a table row. The second test runs the same driver against the tar report writer and then
 * reads the archive back entry by entry.
 */
#include "internal/usage/report/report.h"

#include <gtest/gtest.h>

#include "internal/usage/event/reader/reader.h"
#include "internal/usage/report/file/tar/writer.h"
#include "lib/tar/tar.h"

namespace qo::usage::report {
namespace {

gofmt::Time T(std::string_view s) {
  auto t = gofmt::ParseRFC3339(s);
  EXPECT_TRUE(t) << s;
  return t ? *t : gofmt::Time{};
}

// The account tag is fixed to "other-account", so the archive test can show that the report
// carries the account given to its writer instead.
model::MXPGVKEvent Ev(std::string mxp, std::string version, double value, std::string name = model::kManagedResourceUID) {
  model::MXPGVKEvent e;
  e.Name = std::move(name);
  e.Tags = {"g.io", std::move(version), "Bucket", "other-account", std::move(mxp)};
  e.Value = value;
  return e;
}

class VecReader : public event::Reader {
 public:
  explicit VecReader(std::vector<model::MXPGVKEvent> evs) : evs_(std::move(evs)) {}
  Result<model::MXPGVKEvent> Read(const ctx::Ctx&) override {
    // Running out of events is an error value of its own, which the driver must take as the normal
    // end of the window and not as a failure.
    if (i_ >= evs_.size()) return Fail(event::EndOfStream());
    return evs_[i_++];
  }
  Status Close() override { return Ok(); }

 private:
  std::vector<model::MXPGVKEvent> evs_;
  size_t i_ = 0;
};

// One window per hour from 2024-01-01T00:00Z, each with its events.
class Hours : public event::WindowIterator {
 public:
  explicit Hours(std::vector<std::vector<model::MXPGVKEvent>> windows) : windows_(std::move(windows)) {}
  bool More() override { return i_ < windows_.size(); }
  Result<event::Window> Next() override {
    // The start is worked out before i_ moves on in the next statement, so the second window
    // begins at 01:00. Next has no bound check of its own: More must have answered true first.
    gofmt::Time start = T("2024-01-01T00:00:00Z").Add(std::chrono::hours(i_));
    return event::Window{std::make_unique<VecReader>(windows_[i_++]), {start, start.Add(std::chrono::hours(1))}};
  }

 private:
  std::vector<std::vector<model::MXPGVKEvent>> windows_;
  size_t i_ = 0;
};

struct Sink : event::Writer {
  std::vector<std::string> lines;
  Status Write(const model::MXPGVKEvent& e) override {
    // Characters 11 and 12 of an RFC 3339 time are the hour, so an event at 2024-01-01T01:00:00Z
    // for "a", "v1" and 7 becomes "01 a v1 7".
    lines.push_back(gofmt::FormatRFC3339(e.Timestamp).substr(11, 2) + " " + e.Tags.MXPID + " " + e.Tags.Version +
                    " " + fmt::format("{:.0f}", e.Value));
    return Ok();
  }
};

// Counts are cut to whole numbers, and a maximum that is not above zero leaves no line. The value
// 1e300 shows up as 9223372036854775808, which is 2^63, because a double cannot hold 2^63 - 1
// exactly.
TEST(MaxResourceCountTest, KeepsTheHourlyMaximumPerControlPlaneAndKind) {
  struct Case {
    std::string label;
    std::vector<std::vector<model::MXPGVKEvent>> windows;
    std::vector<std::string> want;
    // Rows that must succeed leave this out, which makes it empty. The failing rows expect the
    // validation text alone, without the "error reading events: " prefix.
    std::string error;
  } cases[] = {
      {"maximum", {{Ev("a", "v1", 3), Ev("a", "v1", 7), Ev("a", "v1", 5)}}, {"00 a v1 7"}},
      {"truncated", {{Ev("a", "v1", 2.9), Ev("a", "v1", 2.1)}}, {"00 a v1 2"}},
      {"zero is not recorded", {{Ev("a", "v1", 0), Ev("a", "v1", -3)}}, {}},
      {"versions apart", {{Ev("a", "v1", 1), Ev("a", "v2", 2)}}, {"00 a v1 1", "00 a v2 2"}},
      {"windows apart", {{Ev("a", "v1", 1)}, {Ev("a", "v1", 1)}}, {"00 a v1 1", "01 a v1 1"}},
      {"saturates", {{Ev("a", "v1", 1e300)}}, {"00 a v1 9223372036854775808"}},
      {"wrong name", {{Ev("a", "v1", 1, "other")}}, {}, "expected event name kube_managedresource_uid, got other"},
      {"no mxp", {{Ev("", "v1", 1)}}, {}, "MXPID tag is empty"},
      {"no version", {{Ev("a", "", 1)}}, {}, "Version tag is empty"},
      {"not finite", {{Ev("a", "v1", std::nan(""))}}, {}, "invalid value NaN: not a finite number"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    Hours it(c.windows);
    Sink sink;
    auto s = MaxResourceCountPerGVKPerMXP(ctx::Background(), it, sink);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ(sink.lines, c.want);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.error);
    }
  }
}

TEST(ReportWriterTest, WritesMetaAndUsageEntries) {
  tar::StringSink out;
  tar::Writer tw(out);
  time::Range period{T("2024-01-01T00:00:00Z"), T("2024-01-01T02:00:00Z")};
  // The half second and the +01:00 offset must come back unchanged in "collected_at"; only the
  // period is given in UTC.
  auto w = file::tar::NewWriter(tw, "acme", period, T("2024-02-03T04:05:06.5+01:00"));
  ASSERT_TRUE(w) << w.error().Message();
  // The second window has no events and must add nothing to the usage array.
  Hours it({{Ev("a", "v1", 4)}, {}});
  ASSERT_TRUE(MaxResourceCountPerGVKPerMXP(ctx::Background(), it, **w));
  // The report writer is closed before the tar writer, because closing the latter ends the archive
  // and no entry can follow.
  ASSERT_TRUE((*w)->Close());
  ASSERT_TRUE(tw.Close());

  tar::StringSource src(out.data());
  tar::Reader r(src);
  std::vector<std::pair<std::string, std::string>> entries;
  while (true) {
    auto h = r.Next();
    ASSERT_TRUE(h) << h.error().Message();
    // A successful but empty result marks the end of the archive.
    if (!*h) break;
    EXPECT_EQ((*h)->mode, 0644);
    EXPECT_EQ((*h)->typeflag, tar::kTypeReg);
    auto body = r.ReadAll();
    ASSERT_TRUE(body);
    entries.emplace_back((*h)->name, *body);
  }
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "report/meta.json");
  EXPECT_EQ(entries[0].second,
            "{\n  \"account\": \"acme\",\n  \"time_range\": {\n    \"start\": \"2024-01-01T00:00:00Z\",\n"
            "    \"end\": \"2024-01-01T02:00:00Z\"\n  },\n  \"collected_at\": \"2024-02-03T04:05:06.5+01:00\"\n}");
  EXPECT_EQ(entries[1].first, "report/usage.json");
  EXPECT_EQ(entries[1].second,
            "[\n{\"name\":\"max_resource_count_per_gvk_per_mxp\",\"tags\":{\"customresource_group\":\"g.io\","
            "\"customresource_version\":\"v1\",\"customresource_kind\":\"Bucket\",\"morvane_account\":\"acme\","
            "\"mxp_id\":\"a\"},\"timestamp\":\"2024-01-01T00:00:00Z\",\"timestamp_end\":\"2024-01-01T01:00:00Z\","
            "\"value\":4}\n]\n");
}

}  // namespace
}  // namespace qo::usage::report
