// Boost.Beast's synchronous stream concept over a connection of our own,
// so Beast's serializer and parser write requests and read replies on it.
//
//   http::BeastStream stream([&](std::span<char> b) { return conn.Read(b); },
//                            [&](std::string_view d) { return conn.Write(d); });
//   beast::http::write(stream, request, ec);
//   beast::http::read_header(stream, buffer, parser, ec);
//   if (ec) return Fail(stream.ErrorFor(ec));
//
// `read` blocks until it has some bytes (0 at the end of the stream);
// `write` writes all it is given. Both observe whatever cancellation the
// connection has, and their errors are kept: ErrorFor gives the last one,
// so callers report the transport's error rather than Beast's code.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "lib/errors/errors.h"

namespace qo::http {

class BeastStream {
 public:
  using ReadFn = std::function<Result<size_t>(std::span<char>)>;
  using WriteFn = std::function<Status(std::string_view)>;

  BeastStream(ReadFn read, WriteFn write) : read_(std::move(read)), write_(std::move(write)) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = read_(std::span<char>(static_cast<char*>(b.data()), b.size()));
      if (!r) {
        err_ = r.error();
        ec = boost::asio::error::connection_aborted;
        return 0;
      }
      if (*r == 0) ec = boost::asio::error::eof;
      return *r;
    }
    return 0;
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      if (auto w = write_(std::string_view(static_cast<const char*>(b.data()), b.size())); !w) {
        err_ = w.error();
        ec = boost::asio::error::connection_aborted;
        return total;
      }
      total += b.size();
    }
    return total;
  }

  // The error behind a failed operation: the transport's own, or Beast's
  // (its message, such as "header limit exceeded").
  Error ErrorFor(const boost::system::error_code& ec) const {
    if (err_) return *err_;
    return New(ec.message());
  }

 private:
  ReadFn read_;
  WriteFn write_;
  std::optional<Error> err_;
};

}  // namespace qo::http
