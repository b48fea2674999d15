/*
 * Encodes the report's events into a buffer and, at Close, writes the metadata entry and then the
 * usage entry to the archive. NewWriter must put the opening bracket in the buffer before the
 * first event.
 */
#include "internal/usage/report/file/tar/writer.h"

namespace qo::usage::report::file::tar {

namespace {

Status WriteEntry(qo::tar::Writer& out, std::string name, std::string_view body) {
  qo::tar::Header h;
  h.typeflag = qo::tar::kTypeReg;
  h.name = std::move(name);
  h.mode = 0644;
  h.size = static_cast<int64_t>(body.size());
  QO_TRY(out.WriteHeader(h));
  return out.Write(body);
}

}  // namespace

Writer::Writer(qo::tar::Writer& out, Meta meta) : out_(out), meta_(std::move(meta)), enc_(buf_) {}

Status Writer::Write(const model::MXPGVKEvent& e) {
  model::MXPGVKEvent copy = e;
  // Set on a copy, as the caller's event is const; an account already in it is replaced.
  copy.Tags.MorvaneAccount = meta_.MorvaneAccount;
  return enc_.Encode(copy);
}

Status Writer::Close() {
  // The array is completed first, so that the entry's size counts the closing bracket.
  QO_TRY(enc_.Close());
  std::string meta = QO_TRY(MarshalMeta(meta_));
  QO_TRY(WriteEntry(out_, "report/meta.json", meta));
  return WriteEntry(out_, "report/usage.json", buf_.data());
}

Result<std::unique_ptr<Writer>> NewWriter(qo::tar::Writer& out, std::string account, time::Range range,
                                          gofmt::Time collected_at) {
  std::unique_ptr<Writer> w(new Writer(out, Meta{std::move(account), range, collected_at}));
  QO_TRY(w->buf_.Write("["));
  return w;
}

}  // namespace qo::usage::report::file::tar
