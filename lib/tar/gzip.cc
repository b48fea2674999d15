#include "lib/tar/gzip.h"

#include "lib/tar/bufio.h"

#include <zlib.h>

#include <cstring>
#include <vector>

namespace qo::tar {

namespace {
constexpr size_t kChunk = 64 * 1024;

Error ZError(std::string_view what, int code, const z_stream& z) {
  return Errorf("gzip: {}: {}", what, z.msg ? z.msg : zError(code));
}
}  // namespace

struct GzipWriter::State {
  z_stream z{};
  gz_header header{};
  std::vector<unsigned char> buf = std::vector<unsigned char>(kChunk);
  bool ok = false;
};

GzipWriter::GzipWriter(Sink& out, int level) : st_(std::make_unique<State>()), out_(out) {
  // 15 window bits + 16 selects the gzip wrapper.
  st_->ok = deflateInit2(&st_->z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  if (st_->ok) {
    st_->header.os = 255;  // unknown, as Go writes it
    deflateSetHeader(&st_->z, &st_->header);
  }
}

GzipWriter::~GzipWriter() {
  if (st_->ok) deflateEnd(&st_->z);
}

Status GzipWriter::Pump(int flush) {
  z_stream& z = st_->z;
  while (true) {
    z.next_out = st_->buf.data();
    z.avail_out = static_cast<uInt>(st_->buf.size());
    int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) return Fail(ZError("compress", rc, z));
    size_t have = st_->buf.size() - z.avail_out;
    if (have > 0) {
      QO_TRY(out_.Write(std::string_view(reinterpret_cast<const char*>(st_->buf.data()), have)));
    }
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return Ok();
      continue;
    }
    if (z.avail_in == 0 && z.avail_out != 0) return Ok();
  }
}

Status GzipWriter::Write(std::string_view data) {
  if (!st_->ok) return Fail(New("gzip: cannot initialise compressor"));
  if (closed_) return Fail(New("gzip: write after close"));
  while (!data.empty()) {
    size_t n = std::min<size_t>(data.size(), 1u << 30);
    st_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    st_->z.avail_in = static_cast<uInt>(n);
    QO_TRY(Pump(Z_NO_FLUSH));
    data.remove_prefix(n);
  }
  return Ok();
}

Status GzipWriter::Close() {
  if (!st_->ok) return Fail(New("gzip: cannot initialise compressor"));
  if (closed_) return Ok();
  closed_ = true;
  st_->z.next_in = nullptr;
  st_->z.avail_in = 0;
  return Pump(Z_FINISH);
}

struct GzipReader::State {
  z_stream z{};
  std::vector<char> in = std::vector<char>(kChunk);
  bool ok = false;
  bool eof_in = false;
  bool ended = false;   // the last member ended
  bool any = false;     // at least one byte of input seen
};

GzipReader::GzipReader(Source& in) : st_(std::make_unique<State>()), in_(in) {
  st_->ok = inflateInit2(&st_->z, 15 + 16) == Z_OK;
}

GzipReader::~GzipReader() {
  if (st_->ok) inflateEnd(&st_->z);
}

Result<size_t> GzipReader::Read(std::span<char> buf) {
  if (!st_->ok) return Fail(New("gzip: cannot initialise decompressor"));
  z_stream& z = st_->z;
  if (buf.empty()) return size_t{0};
  while (true) {
    if (z.avail_in == 0 && !st_->eof_in) {
      auto n = in_.Read(st_->in);
      if (!n) return Fail(n.error());
      if (*n == 0) {
        st_->eof_in = true;
      } else {
        st_->any = true;
        z.next_in = reinterpret_cast<Bytef*>(st_->in.data());
        z.avail_in = static_cast<uInt>(*n);
      }
    }
    if (st_->ended) {
      if (z.avail_in == 0 && st_->eof_in) return size_t{0};
      if (z.avail_in == 0) continue;
      // Another member follows.
      if (inflateReset(&z) != Z_OK) return Fail(New("gzip: invalid header"));
      st_->ended = false;
    }
    if (z.avail_in == 0 && st_->eof_in) {
      return Fail(st_->any ? New("unexpected EOF") : EndOfStream());
    }
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), 1u << 30));
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t got = std::min<size_t>(buf.size(), 1u << 30) - z.avail_out;
    if (rc == Z_STREAM_END) {
      st_->ended = true;
    } else if (rc == Z_DATA_ERROR) {
      return Fail(Errorf("gzip: invalid data: {}", z.msg ? z.msg : "corrupt input"));
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return Fail(ZError("decompress", rc, z));
    }
    if (got > 0) return got;
  }
}

struct GzipCompressSource::State {
  z_stream z{};
  gz_header header{};
  std::vector<char> in = std::vector<char>(kChunk);
  bool ok = false;
  bool eof_in = false;
  bool finished = false;
};

GzipCompressSource::GzipCompressSource(Source& in, int level) : st_(std::make_unique<State>()), in_(in) {
  st_->ok = deflateInit2(&st_->z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  if (st_->ok) {
    st_->header.os = 255;
    deflateSetHeader(&st_->z, &st_->header);
  }
}

GzipCompressSource::~GzipCompressSource() {
  if (st_->ok) deflateEnd(&st_->z);
}

Result<size_t> GzipCompressSource::Read(std::span<char> buf) {
  if (!st_->ok) return Fail(New("gzip: cannot initialise compressor"));
  z_stream& z = st_->z;
  if (buf.empty() || st_->finished) return size_t{0};
  size_t cap = std::min<size_t>(buf.size(), 1u << 30);
  z.next_out = reinterpret_cast<Bytef*>(buf.data());
  z.avail_out = static_cast<uInt>(cap);
  while (z.avail_out == cap) {
    if (z.avail_in == 0 && !st_->eof_in) {
      auto n = QO_TRY(in_.Read(st_->in));
      if (n == 0) {
        st_->eof_in = true;
      } else {
        z.next_in = reinterpret_cast<Bytef*>(st_->in.data());
        z.avail_in = static_cast<uInt>(n);
      }
    }
    int rc = deflate(&z, st_->eof_in ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) return Fail(ZError("compress", rc, z));
    if (rc == Z_STREAM_END) {
      st_->finished = true;
      break;
    }
  }
  return cap - z.avail_out;
}

Result<std::string> Gzip(std::string_view data, int level) {
  StringSink sink;
  GzipWriter w(sink, level);
  QO_TRY(w.Write(data));
  QO_TRY(w.Close());
  return std::move(sink.data());
}

Result<std::string> Gunzip(std::string_view data) {
  StringSource src(data);
  GzipReader r(src);
  std::string out;
  std::vector<char> buf(kChunk);
  while (true) {
    auto n = QO_TRY(r.Read(buf));
    if (n == 0) return out;
    out.append(buf.data(), n);
  }
}

}  // namespace qo::tar
