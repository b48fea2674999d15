/*
 * Converts sdk::Time to and from JSON text through gofmt. A failed parse returns before the target
 * time is assigned.
 */
#include "sdk/time.h"

namespace qo::json {

void Adapter<sdk::Time>::Encode(const sdk::Time& v, OrderedValue& out) { out = gofmt::FormatRFC3339Nano(v.time); }

Status Adapter<sdk::Time>::Decode(const Value& in, sdk::Time& out) {
  if (in.is_null()) return Ok();
  if (!in.is_string()) return Fail("Time.UnmarshalJSON: input is not a JSON string");
  out.time = QO_TRY(gofmt::ParseRFC3339(in.get_ref<const std::string&>()));
  return Ok();
}

}  // namespace qo::json
