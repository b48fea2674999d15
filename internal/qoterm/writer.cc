/*
 * Provides the file and discard writers behind the Writer interface: file writes go through
 * fs::WriteStream, while the discard writer reports success without looking at the data.
 */
#include "internal/qoterm/writer.h"

#include "lib/fs/stream.h"

namespace qo::qoterm {

namespace {

class StdioWriter : public Writer {
 public:
  explicit StdioWriter(std::FILE* f) : f_(f) {}
  Status Write(std::string_view data) override {
    if (data.empty()) return Ok();
    return fs::WriteStream(f_, data);
  }
  int Fd() const override { return fileno(f_); }

 private:
  std::FILE* f_;
};

class NullWriter : public Writer {
 public:
  Status Write(std::string_view) override { return Ok(); }
};

}  // namespace

std::shared_ptr<Writer> FileWriter(std::FILE* file) { return std::make_shared<StdioWriter>(file); }

std::shared_ptr<Writer> DiscardWriter() {
  // One instance serves every caller; NullWriter holds no state, so sharing it needs no lock.
  static auto w = std::make_shared<NullWriter>();
  return w;
}

}  // namespace qo::qoterm
