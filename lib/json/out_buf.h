// An append buffer over a std::string for the writers: bytes go in through a
// raw pointer and the string is trimmed to what was written by Finish() (or
// the destructor).
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace qo::json::detail {

class OutBuf {
 public:
  explicit OutBuf(std::string& s) : s_(&s), len_(s.size()) {}
  ~OutBuf() { Finish(); }
  OutBuf(const OutBuf&) = delete;
  OutBuf& operator=(const OutBuf&) = delete;

  // Room for n more bytes at the end; Commit() says how many were used.
  char* Reserve(size_t n) {
    if (len_ + n > s_->size()) [[unlikely]] Grow(len_ + n);
    return s_->data() + len_;
  }
  void Commit(size_t n) { len_ += n; }
  void Put(char c) {
    *Reserve(1) = c;
    ++len_;
  }
  void Append(const char* p, size_t n) {
    std::memcpy(Reserve(n), p, n);
    len_ += n;
  }
  void Append(std::string_view v) { Append(v.data(), v.size()); }
  size_t size() const { return len_; }
  void Truncate(size_t n) { len_ = n; }
  // The written text, for handing to a sink; Clear() starts over.
  std::string_view View() const { return std::string_view(s_->data(), len_); }
  void Clear() { len_ = 0; }
  void Finish() { s_->resize(len_); }

 private:
  void Grow(size_t need) {
    // Within the capacity nothing moves; past it the capacity doubles. The
    // bytes past len_ are never read before they are written.
    size_t size = need <= s_->capacity() ? s_->capacity() : std::max(s_->capacity() * 2, need + 4096);
    s_->resize_and_overwrite(size, [](char*, size_t k) { return k; });
  }

  std::string* s_;
  size_t len_;
};

}  // namespace qo::json::detail
