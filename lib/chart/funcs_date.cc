// sprig's date functions over lib/gofmt: now, date, dateInZone, htmlDate,
// htmlDateInZone, unixEpoch, toDate (any Go layout), dateModify, duration,
// durationRound, ago.
//
// Times are shown in UTC or in the process's local zone; another zone name
// is read as UTC, as sprig does when it cannot load the zone.
#include <fmt/format.h>

#include "lib/chart/funcs.h"
#include "lib/gofmt/duration.h"
#include "lib/gofmt/time.h"

namespace qo::chart::funcs {

namespace {

// Go's time.Time as templates see it.
class TimeObject : public lib_template::Object {
 public:
  explicit TimeObject(gofmt::Time t) : t_(std::move(t)) {}
  std::string TypeName() const override { return "time.Time"; }
  std::optional<std::string> String() const override { return gofmt::String(t_); }
  std::optional<Function> Method(std::string_view name) const override {
    gofmt::Time t = t_;
    if (name == "Unix") return Function::Fixed(0, [t](Args) -> Result<Value> { return Value(t.unix_seconds); });
    if (name == "Format") {
      return Function::Typed({Param::kString}, false,
                             [t](Args a) -> Result<Value> { return Value(gofmt::FormatLayout(t, a[0].AsString())); });
    }
    if (name == "UTC") return Function::Fixed(0, [t](Args) -> Result<Value> { return Make(t.UTC()); });
    if (name == "Year") {
      return Function::Fixed(0, [t](Args) -> Result<Value> {
        return Value(static_cast<int64_t>(std::stoll(gofmt::FormatLayout(t, "2006"))));
      });
    }
    return std::nullopt;
  }
  const gofmt::Time& time() const { return t_; }
  static Value Make(gofmt::Time t) {
    return Value(std::shared_ptr<const lib_template::Object>(std::make_shared<TimeObject>(std::move(t))));
  }

 private:
  gofmt::Time t_;
};

// A time from a time value or a number of seconds since the epoch; now
// otherwise, as sprig's formatDate does.
gofmt::Time TimeOf(const Value& v) {
  if (v.kind() == Kind::kObject) {
    if (const auto* t = dynamic_cast<const TimeObject*>(&v.AsObject())) return t->time();
  }
  if (v.kind() == Kind::kInt) return gofmt::Time{v.AsInt(), 0, 0, {}};
  return gofmt::Now();
}

gofmt::Time InZone(const gofmt::Time& t, std::string_view zone) {
  if (zone == "Local") return gofmt::Local(t);
  return t.UTC();
}

}  // namespace

void AddDates(FuncMap& f) {
  f["now"] = Function::Fixed(0, [](Args) -> Result<Value> { return TimeObject::Make(gofmt::LocalNow()); });
  f["date"] = Function::Typed({Param::kString, Param::kAny}, false, [](Args a) -> Result<Value> {
    return Value(gofmt::FormatLayout(gofmt::Local(TimeOf(a[1])), a[0].AsString()));
  });
  f["dateInZone"] = Function::Typed({Param::kString, Param::kAny, Param::kString}, false, [](Args a) -> Result<Value> {
    return Value(gofmt::FormatLayout(InZone(TimeOf(a[1]), a[2].AsString()), a[0].AsString()));
  });
  f["date_in_zone"] = f["dateInZone"];
  f["htmlDate"] = Function::Fixed(1, [](Args a) -> Result<Value> {
    return Value(gofmt::FormatLayout(gofmt::Local(TimeOf(a[0])), "2006-01-02"));
  });
  f["htmlDateInZone"] = Function::Typed({Param::kAny, Param::kString}, false, [](Args a) -> Result<Value> {
    return Value(gofmt::FormatLayout(InZone(TimeOf(a[0]), a[1].AsString()), "2006-01-02"));
  });
  f["unixEpoch"] = Function::Fixed(1, [](Args a) -> Result<Value> { return Value(std::to_string(TimeOf(a[0]).unix_seconds)); });
  auto to_date = [](bool must) {
    return Function::Typed({Param::kString, Param::kString}, false, [must](Args a) -> Result<Value> {
      auto t = gofmt::ParseLayout(a[0].AsString(), a[1].AsString());
      if (!t) {
        if (must) return Fail(t.error());
        return TimeObject::Make(gofmt::Time::Zero());
      }
      return TimeObject::Make(*t);
    });
  };
  f["toDate"] = to_date(false);
  f["mustToDate"] = to_date(true);
  auto date_modify = [](bool must) {
    return Function::Typed({Param::kString, Param::kAny}, false, [must](Args a) -> Result<Value> {
      const TimeObject* t = a[1].kind() == Kind::kObject ? dynamic_cast<const TimeObject*>(&a[1].AsObject()) : nullptr;
      if (t == nullptr) return Fail("wrong type for value; expected time.Time; got " + a[1].TypeName());
      auto d = gofmt::ParseDuration(a[0].AsString());
      if (!d) {
        if (must) return Fail(d.error());
        return a[1];
      }
      return TimeObject::Make(t->time().Add(*d));
    });
  };
  f["dateModify"] = f["date_modify"] = date_modify(false);
  f["mustDateModify"] = f["must_date_modify"] = date_modify(true);
  // The largest unit of a duration (a text, or the time since a time),
  // rounded down: "2h10m" is "2h", 400 hours "16d".
  f["durationRound"] = Function::Fixed(1, [](Args a) -> Result<Value> {
    int64_t d = 0;
    if (a[0].kind() == Kind::kString) {
      auto p = gofmt::ParseDuration(a[0].AsString());
      if (p) d = p->count();
    } else if (a[0].kind() == Kind::kObject) {
      if (const auto* t = dynamic_cast<const TimeObject*>(&a[0].AsObject())) d = gofmt::Now().Sub(t->time()).count();
    }
    uint64_t u = d < 0 ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
    constexpr uint64_t kSecond = 1'000'000'000, kMinute = 60 * kSecond, kHour = 60 * kMinute, kDay = 24 * kHour,
                       kMonth = 30 * kDay, kYear = 365 * kDay;
    static constexpr std::pair<uint64_t, const char*> kUnits[] = {
        {kYear, "y"}, {kMonth, "mo"}, {kDay, "d"}, {kHour, "h"}, {kMinute, "m"}, {kSecond, "s"}};
    for (const auto& [unit, name] : kUnits) {
      if (u > unit) return Value(std::to_string(u / unit) + name);
    }
    return Value("0s");
  });
  // Only texts count: sprig reads an int64 too, but template constants are
  // int and numbers from values float64, which it reads as 0.
  f["duration"] = Function::Fixed(1, [](Args a) -> Result<Value> {
    int64_t secs = 0;
    if (a[0].kind() == Kind::kString) {
      try {
        size_t pos = 0;
        secs = std::stoll(a[0].AsString(), &pos);
        if (pos != a[0].AsString().size()) secs = 0;
      } catch (...) {
        secs = 0;
      }
    }
    return Value(gofmt::FormatDuration(std::chrono::seconds(secs)));
  });
  f["ago"] = Function::Fixed(1, [](Args a) -> Result<Value> {
    auto d = gofmt::Now().Sub(TimeOf(a[0]));
    return Value(gofmt::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(d)));
  });
}

}  // namespace qo::chart::funcs
