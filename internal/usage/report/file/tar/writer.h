// The billing report archive's tar entries: "report/meta.json" and
// "report/usage.json", written at Close.
//
//   auto w = QO_TRY(NewWriter(tar_writer, account, period, gofmt::LocalNow()));
//   QO_TRY(report::MaxResourceCountPerGVKPerMXP(ctx, it, w));
//   QO_TRY(w.Close());   // then the owner closes the tar and gzip streams
#pragma once

#include <memory>
#include <string>

#include "internal/usage/encoding/json/decoder.h"
#include "internal/usage/event/event.h"
#include "internal/usage/report/report.h"
#include "lib/tar/tar.h"

namespace qo::usage::report::file::tar {

// Collects the report's events in memory (a tar entry's size comes first)
// and writes both entries at Close: regular files, mode 0644, no time, no
// owner. Every event written carries the report's account.
class Writer : public event::Writer {
 public:
  Status Write(const model::MXPGVKEvent& e) override;
  Status Close();

 private:
  friend Result<std::unique_ptr<Writer>> NewWriter(qo::tar::Writer&, std::string, time::Range, gofmt::Time);
  Writer(qo::tar::Writer& out, Meta meta);
  qo::tar::Writer& out_;
  Meta meta_;
  qo::tar::StringSink buf_;
  encoding::MXPGVKEventEncoder enc_;
};

Result<std::unique_ptr<Writer>> NewWriter(qo::tar::Writer& out, std::string account, time::Range range,
                                          gofmt::Time collected_at);

}  // namespace qo::usage::report::file::tar
