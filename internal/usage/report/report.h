// The billing report: its metadata and the driver that turns the windows
// of a billing period into hourly maxima.
//
//   QO_TRY(report::MaxResourceCountPerGVKPerMXP(ctx, iterator, archive_writer));
#pragma once

#include "internal/usage/event/event.h"
#include "internal/usage/time/time.h"
#include "lib/ctx/ctx.h"
#include "lib/gofmt/time.h"

namespace qo::usage::report {

// The report's metadata ("account", "time_range", "collected_at").
struct Meta {
  std::string MorvaneAccount;
  time::Range TimeRange;
  gofmt::Time CollectedAt;
};

// Indented JSON of the metadata, without a trailing line break.
Result<std::string> MarshalMeta(const Meta& m);

// For every window: reads all its events, keeps the largest count per
// control plane and kind, closes the reader, and writes one event per key
// (name "max_resource_count_per_gvk_per_mxp", the window's start and end,
// the count as value, ordered by key). Fails with "error reading events: "
// when a window cannot be had or its reader not closed, with a reader's or
// validation's failure unchanged, and with "error writing events: " when
// the writer fails.
Status MaxResourceCountPerGVKPerMXP(const ctx::Ctx& ctx, event::WindowIterator& it, event::Writer& w);

}  // namespace qo::usage::report
