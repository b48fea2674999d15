/*
 * Gzip compression and decompression over zlib in push, pull, whole-buffer and parallel forms. The
 * writer feeds input to deflate and pushes the output to a sink, while the two sources run zlib
 * only until the caller's buffer has received something. The parallel form deflates fixed-size
 * chunks on several workers, then joins them in order between a header and trailer it writes
 * itself. Each streaming class keeps its z_stream in a State whose ok flag gates both its calls
 * and the cleanup in its destructor.
 */
#include "lib/tar/gzip.h"

#include "lib/tar/bufio.h"

#include "lib/ctx/task_group.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

namespace qo::tar {

namespace {
constexpr size_t kChunk = 64 * 1024;

Error ZError(std::string_view what, int code, const z_stream& z) {
  return Errorf("gzip: {}: {}", what, z.msg ? z.msg : zError(code));
}
}  // namespace

// Lives at one heap address because zlib's internal state points back at its z_stream, and
// deflateSetHeader keeps a pointer to the header instead of a copy.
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

// Runs deflate until it has taken all of avail_in, passing each filled part of buf to the sink.
// Without Z_FINISH, spare output room after a call shows that nothing is pending; a full buffer
// may hide more output, so the loop goes round again. With Z_FINISH only Z_STREAM_END ends it.
Status GzipWriter::Pump(int flush) {
  z_stream& z = st_->z;
  while (true) {
    z.next_out = st_->buf.data();
    z.avail_out = static_cast<uInt>(st_->buf.size());
    int rc = deflate(&z, flush);
    // Z_BUF_ERROR is let through: it only means that no progress was possible, as when the
    // previous call filled the buffer exactly.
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
    // avail_in is a uInt, so large input goes in slices of at most 1 GiB: 2.5 GiB takes three.
    // Pump returns Ok only once the slice is used up, so it can then be dropped whole.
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
  // With no input left, Z_FINISH writes the last deflate block and the gzip trailer, so a stream
  // without any data still becomes a complete member.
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

// Returns as soon as one inflate call yields bytes, so the caller may get fewer than it asked for.
// The loop covers calls that yield none, for example while only header bytes have arrived.
Result<size_t> GzipReader::Read(std::span<char> buf) {
  if (!st_->ok) return Fail(New("gzip: cannot initialise decompressor"));
  z_stream& z = st_->z;
  if (buf.empty()) return size_t{0};
  while (true) {
    // Refilled only when zlib has used up the earlier input, since next_in points into the same
    // buffer.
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
    // The end of a member is the end of the stream only if no input is left. Otherwise the
    // leftover bytes must start another member, and inflateReset makes zlib expect a new header
    // without losing its place in the input.
    if (st_->ended) {
      if (z.avail_in == 0 && st_->eof_in) return size_t{0};
      if (z.avail_in == 0) continue;
      // Another member follows.
      if (inflateReset(&z) != Z_OK) return Fail(New("gzip: invalid header"));
      st_->ended = false;
    }
    // Input ran out before a member was complete. Empty input gives EndOfStream, which callers can
    // tell from a truncated stream.
    if (z.avail_in == 0 && st_->eof_in) {
      return Fail(st_->any ? New("unexpected EOF") : EndOfStream());
    }
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), 1u << 30));
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t got = std::min<size_t>(buf.size(), 1u << 30) - z.avail_out;
    if (rc == Z_STREAM_END) {
      // The member's last bytes can arrive with this code, so they are returned first and the next
      // call deals with what follows.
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
  // Set once deflate reports Z_STREAM_END; later reads return 0 without calling it again.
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
  // Goes on until at least one byte is produced: deflate often takes input without giving output,
  // and returning 0 then would look like the end of the stream.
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
    // Once the source has ended, each further call passes Z_FINISH, as zlib requires after
    // finishing has begun.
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
  // deflate holds output back until it is finished, so the sink is complete only after this.
  QO_TRY(w.Close());
  return std::move(sink.data());
}

// Empty input gives the reader's EndOfStream error, not an empty string.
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

namespace {

// The bytes of a stream held in pieces: a range of them, lent from a piece
// when the range lies in one, else copied into `scratch`.
class Pieces {
 public:
  // starts_[i] is the offset of piece i in the joined stream. Only the span is kept, so the
  // caller's array and bytes must outlive this object.
  explicit Pieces(std::span<const std::string_view> pieces) : pieces_(pieces) {
    for (std::string_view p : pieces_) {
      starts_.push_back(size_);
      size_ += p.size();
    }
  }
  size_t size() const { return size_; }
  // The result may point into `scratch` and then lasts only until that string changes. `len` is
  // cut at the end of the stream; `begin` must not be past it.
  std::string_view Range(size_t begin, size_t len, std::string& scratch) const {
    len = std::min(len, size_ - begin);
    if (len == 0) return {};
    // The piece before the first one that starts after `begin` holds it. Pieces of 3, 0 and 4
    // bytes start at 0, 3 and 3, so `begin` 3 gives index 2 and passes over the empty piece.
    size_t i = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), begin) - starts_.begin()) - 1;
    size_t off = begin - starts_[i];
    if (off + len <= pieces_[i].size()) return pieces_[i].substr(off, len);
    scratch.clear();
    while (scratch.size() < len) {
      std::string_view p = pieces_[i++].substr(off);
      off = 0;
      scratch.append(p.substr(0, len - scratch.size()));
    }
    return scratch;
  }

 private:
  std::span<const std::string_view> pieces_;
  std::vector<size_t> starts_;
  size_t size_ = 0;
};

}  // namespace

Result<std::string> GzipParallel(std::string_view data, int level, size_t chunk, int threads) {
  return GzipParallel(std::span<const std::string_view>(&data, 1), level, chunk, threads);
}

Result<std::string> GzipParallel(std::span<const std::string_view> parts, int level, size_t chunk, int threads) {
  if (chunk == 0) chunk = 128 << 10;
  const Pieces data(parts);
  // Rounded up: 300 KiB in chunks of 128 KiB makes 3 pieces. Empty input counts as one piece, so
  // it still gets a valid stream from Gzip below.
  const size_t n = data.size() == 0 ? 1 : (data.size() + chunk - 1) / chunk;
  if (n == 1) {
    std::string whole;
    return Gzip(data.Range(0, data.size(), whole), level);
  }
  constexpr size_t kWindow = 32 << 10;
  struct Piece {
    std::string out;
    uLong crc = 0;
  };
  std::vector<Piece> pieces(n);
  // A worker keeps one compressor (about 270 KiB of zlib state) and its
  // buffers for every piece it takes, reset between pieces: a fresh
  // compressor, scratch copy and output buffer per piece were allocated and
  // page-faulted anew each time (the larger ones are mapped and unmapped by
  // malloc). A worker for less than about 1 MiB of input costs more in
  // memory and start-up than it saves in time, so small inputs use few.
  constexpr size_t kPiecesPerWorker = 8;
  size_t workers = (n + kPiecesPerWorker - 1) / kPiecesPerWorker;
  if (threads > 0) workers = std::min(workers, static_cast<size_t>(threads));
  // Workers claim piece numbers here, so each slot of `pieces` is written by one worker, in
  // whatever order they finish.
  std::atomic<size_t> next{0};
  auto worker = [&](const ctx::Ctx&, size_t) -> Status {
    z_stream z{};
    // Negative window bits select raw deflate, because the gzip header and trailer are written
    // once around the joined pieces.
    int rc = deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return Fail(ZError("init", rc, z));
    std::string scratch;
    std::string buf;
    Status st = Ok();
    while (st) {
      const size_t i = next.fetch_add(1);
      if (i >= n) break;
      Piece& p = pieces[i];
      // The piece with the window before it, which primes the compressor.
      const size_t start = i * chunk;
      // Small chunks have less than a full window before them at first: with 16 KiB chunks, piece
      // 1 is primed with 16 KiB and piece 2 with 32 KiB.
      const size_t dict = i > 0 ? std::min(kWindow, start) : 0;
      std::string_view primed = data.Range(start - dict, dict + chunk, scratch);
      std::string_view in = primed.substr(dict);
      // Covers the piece's own bytes only; the window before it is counted in earlier pieces.
      p.crc = crc32(0L, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(in.size()));
      // Drops the window of the previous piece, so the output does not depend on which worker took
      // which pieces.
      if ((rc = deflateReset(&z)) != Z_OK) {
        st = Fail(ZError("reset", rc, z));
        break;
      }
      if (i > 0) {
        rc = deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(primed.data()), static_cast<uInt>(dict));
        if (rc != Z_OK) {
          st = Fail(ZError("dictionary", rc, z));
          break;
        }
      }
      const bool last = i + 1 == n;
      // Compressed into a buffer of the worst case, then copied out at its
      // size: the pieces of a large input would otherwise hold as much as
      // the input.
      const size_t bound = deflateBound(&z, static_cast<uLong>(in.size())) + 16;
      if (buf.size() < bound) buf.resize(bound);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      z.avail_in = static_cast<uInt>(in.size());
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      // Until all input is taken and flushed: a full output buffer (possible
      // only past deflateBound's estimate) is grown and deflate called again.
      while (true) {
        // A sync flush ends the piece on a byte boundary without marking a final block, so pieces
        // can simply be appended. Only the last piece carries the final block.
        rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
        if (last ? rc == Z_STREAM_END : (rc == Z_OK && z.avail_in == 0 && z.avail_out > 0)) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
          st = Fail(ZError("deflate", rc, z));
          break;
        }
        // Resizing may move the buffer, so next_out is set again just after the bytes already
        // written.
        size_t used = buf.size() - z.avail_out;
        buf.resize(buf.size() * 2);
        z.next_out = reinterpret_cast<Bytef*>(buf.data() + used);
        z.avail_out = static_cast<uInt>(buf.size() - used);
      }
      p.out.assign(buf.data(), buf.size() - z.avail_out);
    }
    deflateEnd(&z);
    return st;
  };
  QO_TRY(ctx::ParallelFor(ctx::Background(), workers, 0, worker));
  std::string out;
  // The 10-byte header and the 8-byte trailer.
  size_t total = 18;
  for (const Piece& p : pieces) total += p.out.size();
  out.reserve(total);
  // The header zlib writes for no name, no time and an unknown system.
  const char xfl = level == 9 ? 2 : (level == 1 ? 4 : 0);
  out.append({'\x1f', '\x8b', '\x08', '\0', '\0', '\0', '\0', '\0', xfl, '\xff'});
  uLong crc = 0;
  for (size_t i = 0; i < n; ++i) {
    out += pieces[i].out;
    size_t len = std::min(chunk, data.size() - i * chunk);
    // Joins two checksums without reading the data again; it needs the length of the second part,
    // which is shorter than `chunk` for the last piece.
    crc = i == 0 ? pieces[i].crc : crc32_combine(crc, pieces[i].crc, static_cast<z_off_t>(len));
  }
  auto put32 = [&](uint32_t v) {
    // Least significant byte first: 0x01020304 goes out as 04 03 02 01.
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<char>((v >> (8 * b)) & 0xff));
  };
  put32(static_cast<uint32_t>(crc));
  // The format stores the size modulo 2^32, so 5 GiB of input is recorded as 1 GiB.
  put32(static_cast<uint32_t>(data.size() & 0xffffffffu));
  return out;
}

}  // namespace qo::tar
