// Where the Printer writes: a file, a memory buffer, or nothing.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace qo::qoterm {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data`; safe to call from several threads.
  virtual Status Write(std::string_view data) = 0;
  // The handle behind the writer, or -1 when there is none (memory,
  // discarding writers).
  virtual int Fd() const { return -1; }
};

// Writes to `file` (flushed after every write). `file` must outlive it.
std::shared_ptr<Writer> FileWriter(std::FILE* file);
// Accepts and drops everything.
std::shared_ptr<Writer> DiscardWriter();

// Collects everything written, for tests and for callers wanting text.
class BufferWriter : public Writer {
 public:
  Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return Ok();
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace qo::qoterm
