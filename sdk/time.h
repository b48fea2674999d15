// Times of cloud API records: RFC 3339 texts in JSON, as Go's time.Time
// writes and reads them.
#pragma once

#include "lib/gofmt/time.h"
#include "lib/json/record.h"

namespace qo::sdk {

struct Time {
  gofmt::Time time;  // Go's zero time unless set
  bool operator==(const Time&) const = default;
};

}  // namespace qo::sdk

template <>
struct qo::json::Adapter<qo::sdk::Time> {
  // RFC 3339 with nanoseconds when there are any.
  static void Encode(const qo::sdk::Time& v, OrderedValue& out);
  // A string in RFC 3339 form; null leaves the time as it is.
  static Status Decode(const Value& in, qo::sdk::Time& out);
  static std::string TypeName() { return "time.Time"; }
};
