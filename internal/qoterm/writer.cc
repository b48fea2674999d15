#include "internal/qoterm/writer.h"

namespace qo::qoterm {

namespace {

class fileWriter : public Writer {
 public:
  explicit fileWriter(std::FILE* f) : f_(f) {}
  Status Write(std::string_view data) override {
    if (data.empty()) return Ok();
    size_t n = std::fwrite(data.data(), 1, data.size(), f_);
    if (std::fflush(f_) != 0 || n != data.size()) return Fail("write error");
    return Ok();
  }
  int Fd() const override { return fileno(f_); }

 private:
  std::FILE* f_;
};

class discardWriter : public Writer {
 public:
  Status Write(std::string_view) override { return Ok(); }
};

}  // namespace

std::shared_ptr<Writer> FileWriter(std::FILE* file) { return std::make_shared<fileWriter>(file); }

std::shared_ptr<Writer> DiscardWriter() {
  static auto w = std::make_shared<discardWriter>();
  return w;
}

}  // namespace qo::qoterm
