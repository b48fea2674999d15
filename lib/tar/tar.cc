/*
 * Writes and reads tar archives entry by entry in 512-byte blocks. On the writing side,
 * WriteHeader completes the previous entry, picks a plain USTAR header or a PAX records entry
 * followed by a reduced header, and sets remaining_ and pad_; Write counts down the first, and the
 * next WriteHeader or Close checks it and writes the padding. On the reading side, Next skips what
 * is left of the current entry, gathers extension entries until an ordinary header comes, and sets
 * the same two counters for Read and ReadAll.
 */
#include "lib/tar/tar.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <vector>

namespace qo::tar {

namespace {

constexpr size_t kBlock = 512;
constexpr size_t kNameSize = 100;
constexpr size_t kPrefixSize = 155;
// Bounds the extension data held in memory, both for PAX records being written and for PAX or GNU
// name entries being read.
constexpr int64_t kMaxSpecialFileSize = 1 << 20;

// Field offsets and lengths of the header block.
struct Field {
  size_t off, len;
};
constexpr Field kName{0, 100}, kMode{100, 8}, kUid{108, 8}, kGid{116, 8}, kSize{124, 12}, kMtime{136, 12},
    kChksum{148, 8}, kTypeflag{156, 1}, kLinkname{157, 100}, kMagic{257, 6}, kVersion{263, 2}, kUname{265, 32},
    kGname{297, 32}, kDevmajor{329, 8}, kDevminor{337, 8}, kPrefix{345, 155};

using Block = std::array<char, kBlock>;

Error HeaderError() {
  static const Error kErr = New("archive/tar: invalid header");
  return kErr;
}

bool IsASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Drops NUL and non-ASCII bytes instead of replacing them, so a UTF-8 "café" becomes "caf".
// WriteHeader uses it for the fallback fields when the header goes out in PAX form.
std::string ToASCII(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x80 && c != 0) out += c;
  }
  return out;
}

// A field of n bytes holds n-1 octal digits of 3 bits and a final NUL: 8 bytes give 21 bits, so
// 2097151 fits and 2097152 does not. From 22 bytes on, the digits cover every non-negative
// int64_t, and the shift would be out of range.
bool FitsInOctal(size_t n, int64_t x) {
  size_t oct_bits = (n - 1) * 3;
  return x >= 0 && (n >= 22 || x < (int64_t{1} << oct_bits));
}

// Go's formatter: strings NUL-terminated when shorter than the field,
// octal numbers zero-padded with a NUL at the end.
struct Formatter {
  bool too_long = false;

  // Relies on a zeroed block, since only one NUL is written after a short string. A string that
  // fills the field exactly gets none.
  void String(Block& b, Field f, std::string_view s) {
    if (s.size() > f.len) too_long = true;
    size_t n = std::min(s.size(), f.len);
    std::memcpy(b.data() + f.off, s.data(), n);
    if (s.size() < f.len) b[f.off + s.size()] = 0;
    // A name cut right after a slash would read as a directory, so the text is ended before that
    // run of slashes.
    if (s.size() > f.len && b[f.off + f.len - 1] == '/') {
      std::string_view head = s.substr(0, f.len - 1);
      while (!head.empty() && head.back() == '/') head.remove_suffix(1);
      b[f.off + head.size()] = 0;
    }
  }

  // 420 in an 8-byte field becomes "0000644" and a NUL. A value that does not fit is written as 0;
  // for the owner ids, size and time WriteHeader has by then put the real value into a PAX record.
  void Octal(Block& b, Field f, int64_t x) {
    if (!FitsInOctal(f.len, x)) {
      x = 0;
      too_long = true;
    }
    char digits[32];
    auto res = std::to_chars(digits, digits + sizeof digits, x, 8);
    std::string s(digits, res.ptr);
    if (f.len > s.size() + 1) s = std::string(f.len - s.size() - 1, '0') + s;
    String(b, f, s);
  }
};

// The checksum field counts as eight spaces, because its value is not known while summing. The
// signed sum is for archives whose writers added the bytes as signed chars; the two differ only
// when a byte is 0x80 or above.
int64_t ChecksumOf(const Block& b, int64_t* signed_sum) {
  int64_t u = 0, s = 0;
  for (size_t i = 0; i < kBlock; i++) {
    char c = (i >= kChksum.off && i < kChksum.off + kChksum.len) ? ' ' : b[i];
    u += static_cast<unsigned char>(c);
    s += static_cast<signed char>(c);
  }
  if (signed_sum) *signed_sum = s;
  return u;
}

void SetFormatUSTAR(Block& b, bool ustar) {
  if (ustar) {
    std::memcpy(b.data() + kMagic.off, "ustar\0", 6);
    std::memcpy(b.data() + kVersion.off, "00", 2);
  }
  Formatter f;
  // Must come after every other change to the block. The largest possible sum, 512 * 255 = 130560,
  // is 377000 in octal, so six digits are enough; a NUL and a space fill the rest of the field.
  int64_t sum = ChecksumOf(b, nullptr);
  f.Octal(b, Field{kChksum.off, 7}, sum);
  b[kChksum.off + 7] = ' ';
}

// Splits a long ASCII path into USTAR prefix and name.
bool SplitUSTARPath(std::string_view name, std::string_view* prefix, std::string_view* suffix) {
  // Splits at the last slash that leaves a prefix of at most 155 bytes, which makes the remaining
  // name as short as possible. A 120-byte path with slashes at 30 and 60 gives a 60-byte prefix
  // and a 59-byte name; the slash between them is not stored.
  size_t length = name.size();
  if (length <= kNameSize || !IsASCII(name)) return false;
  if (length > kPrefixSize + 1) {
    length = kPrefixSize + 1;
  } else if (name[length - 1] == '/') {
    // A trailing slash is left out of the search, since splitting there would give an empty name.
    length--;
  }
  size_t i = name.substr(0, length).rfind('/');
  if (i == std::string_view::npos || i == 0) return false;
  size_t nlen = name.size() - i - 1;
  if (nlen > kNameSize || nlen == 0 || i > kPrefixSize) return false;
  *prefix = name.substr(0, i);
  *suffix = name.substr(i + 1);
  return true;
}

std::string PaxRecord(std::string_view k, std::string_view v) {
  // The length in front counts its own digits as well as the space, the "=" and the newline.
  // Adding the digits can make the number itself longer: "path" with a 91-byte value gives 98,
  // then 100, but three digits make the record 101 bytes, so it is built again with 101.
  size_t size = k.size() + v.size() + 3;
  size += std::to_string(size).size();
  std::string rec = std::to_string(size) + " " + std::string(k) + "=" + std::string(v) + "\n";
  if (rec.size() != size) {
    size = rec.size();
    rec = std::to_string(size) + " " + std::string(k) + "=" + std::string(v) + "\n";
  }
  return rec;
}

// Entries of these types have no data blocks whatever their size field says; Writer and Reader
// must agree on this or they lose the block boundaries.
bool HeaderOnly(char flag) {
  return flag == kTypeLink || flag == kTypeSymlink || flag == kTypeChar || flag == kTypeBlock ||
         flag == kTypeDir || flag == kTypeFifo;
}

// Unix seconds of a time, rounded to the nearest second.
int64_t RoundedUnix(fs::Time t) {
  // Division truncates towards zero, so times before 1970 leave a negative remainder, which is
  // moved up by one second first. For -0.3 s that gives -1 s and 0.7 s, which rounds to 0.
  int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1000000000, rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    secs--;
  }
  if (rem >= 500000000) secs++;
  return secs;
}

}  // namespace

// Only regular files take their size from `info`. Owner and device numbers are not filled in.
Result<Header> FileInfoHeader(const fs::FileInfo& info, std::string_view link) {
  Header h;
  h.name = info.name;
  h.mod_time = info.mod_time;
  h.mode = info.Perm();
  fs::FileMode m = info.mode;
  if (info.IsRegular()) {
    h.typeflag = kTypeReg;
    h.size = info.size;
  } else if (info.IsDir()) {
    h.typeflag = kTypeDir;
    h.name += "/";
  } else if (m & fs::kModeSymlink) {
    h.typeflag = kTypeSymlink;
    h.linkname = link;
  } else if (m & fs::kModeDevice) {
    // The character device bit only refines the device bit, so it is looked at after that one.
    h.typeflag = (m & fs::kModeCharDevice) ? kTypeChar : kTypeBlock;
  } else if (m & fs::kModeNamedPipe) {
    h.typeflag = kTypeFifo;
  } else if (m & fs::kModeSocket) {
    return Fail(Errorf("archive/tar: sockets not supported"));
  } else {
    return Fail(Errorf("archive/tar: unknown file mode {}", fs::FormatMode(m)));
  }
  if (m & fs::kModeSetuid) h.mode |= 04000;
  if (m & fs::kModeSetgid) h.mode |= 02000;
  if (m & fs::kModeSticky) h.mode |= 01000;
  return h;
}

// Gives 0 once all the data has been handed out, which is how a Source signals its end.
Result<size_t> StringSource::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size());
  std::memcpy(buf.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

// --- Writer

Status Writer::Fail(Error err) {
  // Makes the error stick: Flush and Write return it from then on. Errors that leave the output
  // intact, such as a write that is too long, go through qo::Fail and are not kept.
  err_ = err;
  return qo::Fail(std::move(err));
}

// Ends the current entry. Its header is already written, so a data shortfall cannot be mended by
// padding and is an error.
Status Writer::Flush() {
  if (err_) return qo::Fail(*err_);
  if (remaining_ > 0) return Fail(Errorf("archive/tar: missed writing {} bytes", remaining_));
  if (pad_ > 0) {
    static const std::string kZeros(kBlock, '\0');
    if (auto r = out_.Write(std::string_view(kZeros).substr(0, static_cast<size_t>(pad_))); !r) {
      return Fail(r.error());
    }
    pad_ = 0;
  }
  return Ok();
}

// Writes a whole entry with its data and padding but leaves remaining_ and pad_ alone, so
// WriteHeader can put it before the real header.
Status Writer::WriteRaw(std::string_view name, std::string_view data, char flag) {
  Block b{};
  Formatter f;
  std::string n = ToASCII(name);
  if (n.size() > kNameSize) n.resize(kNameSize);
  while (!n.empty() && n.back() == '/') n.pop_back();
  b[kTypeflag.off] = flag;
  f.String(b, kName, n);
  f.Octal(b, kMode, 0);
  f.Octal(b, kUid, 0);
  f.Octal(b, kGid, 0);
  f.Octal(b, kSize, static_cast<int64_t>(data.size()));
  f.Octal(b, kMtime, 0);
  SetFormatUSTAR(b, true);
  if (auto r = out_.Write(std::string_view(b.data(), kBlock)); !r) return Fail(r.error());
  if (auto r = out_.Write(data); !r) return Fail(r.error());
  // The outer modulo turns a full block of padding into none: 30 bytes of data need 482, and 512
  // need 0.
  size_t pad = (kBlock - data.size() % kBlock) % kBlock;
  static const std::string kZeros(kBlock, '\0');
  if (auto r = out_.Write(std::string_view(kZeros).substr(0, pad)); !r) return Fail(r.error());
  return Ok();
}

Status Writer::WriteHeader(const Header& in) {
  if (closed_) return qo::Fail(New("archive/tar: write after close"));
  QO_TRY(Flush());
  Header h = in;
  if (h.typeflag == '\0') h.typeflag = h.name.ends_with("/") ? kTypeDir : kTypeReg;
  int64_t mtime = h.mod_time == fs::Time{} ? 0 : RoundedUnix(h.mod_time);

  // Which formats can hold the header, and the PAX records it needs.
  bool ustar_ok = true;
  std::map<std::string, std::string> pax;
  auto verify_string = [&](const std::string& s, size_t size, const char* key, bool splittable) {
    // A NUL would end the field early, so such a string gets no record; in the name or link target
    // it makes the header fail further down.
    if (s.find('\0') != std::string::npos) {
      ustar_ok = false;
      key = nullptr;
    }
    if (!IsASCII(s) || s.size() > size) {
      std::string_view p, n;
      if (!splittable || !SplitUSTARPath(s, &p, &n)) ustar_ok = false;
      // Recorded even when the path can be split. The record is ignored if USTAR is used, but it
      // is needed when another field forces PAX, because that branch does not split the name.
      if (key) pax[key] = s;
    }
  };
  verify_string(h.name, kName.len, "path", true);
  verify_string(h.linkname, kLinkname.len, "linkpath", false);
  verify_string(h.uname, kUname.len, "uname", false);
  verify_string(h.gname, kGname.len, "gname", false);
  if (h.name.find('\0') != std::string::npos || h.linkname.find('\0') != std::string::npos) {
    return Fail(New("archive/tar: header field contains a NUL byte"));
  }
  // Returns false only where no PAX key can carry the value, which is why the mode and device
  // numbers are checked for failure and the rest are not.
  auto verify_number = [&](int64_t v, size_t size, const char* key) -> bool {
    if (FitsInOctal(size, v)) return true;
    ustar_ok = false;
    if (key == nullptr) return false;
    pax[key] = std::to_string(v);
    return true;
  };
  if (!verify_number(h.mode, kMode.len, nullptr) || !verify_number(h.devmajor, kDevmajor.len, nullptr) ||
      !verify_number(h.devminor, kDevminor.len, nullptr)) {
    return Fail(Errorf("archive/tar: cannot encode header of {}: mode or device number out of range", h.name));
  }
  // A uid of 3000000 is above 2097151, so it forces PAX and goes out as a "uid" record, with 0 in
  // the header field.
  verify_number(h.uid, kUid.len, "uid");
  verify_number(h.gid, kGid.len, "gid");
  verify_number(h.size, kSize.len, "size");
  if (h.mod_time != fs::Time{} && !FitsInOctal(kMtime.len, mtime)) {
    ustar_ok = false;
    pax["mtime"] = std::to_string(mtime);
  }
  if (h.size < 0) return Fail(Errorf("archive/tar: negative size for {}", h.name));

  Block b{};
  Formatter f;
  std::string name = h.name;
  std::string prefix;
  // Reads `name` when called, so the USTAR branch has to shorten it first.
  auto fill = [&](bool ascii_only) {
    auto str = [&](Field fld, const std::string& s) { f.String(b, fld, ascii_only ? ToASCII(s) : s); };
    b[kTypeflag.off] = h.typeflag;
    str(kName, name);
    str(kLinkname, h.linkname);
    f.Octal(b, kMode, h.mode);
    f.Octal(b, kUid, h.uid);
    f.Octal(b, kGid, h.gid);
    f.Octal(b, kSize, h.size);
    f.Octal(b, kMtime, mtime);
    str(kUname, h.uname);
    str(kGname, h.gname);
    f.Octal(b, kDevmajor, h.devmajor);
    f.Octal(b, kDevminor, h.devminor);
  };
  if (ustar_ok) {
    std::string_view p, n;
    // Also false for names that fit whole, which leaves `name` complete and the prefix empty. The
    // views point into h.name, so assigning to `name` does not disturb them.
    if (SplitUSTARPath(h.name, &p, &n)) {
      prefix = p;
      name = n;
    }
    fill(false);
    f.String(b, kPrefix, prefix);
  } else {
    std::string records;
    // The map iterates in key order, so equal headers give equal bytes.
    for (const auto& [k, v] : pax) records += PaxRecord(k, v);
    if (static_cast<int64_t>(records.size()) > kMaxSpecialFileSize) {
      return Fail(New("archive/tar: header field too long"));
    }
    size_t slash = h.name.rfind('/');
    std::string dir = slash == std::string::npos ? "" : h.name.substr(0, slash + 1);
    std::string file = slash == std::string::npos ? h.name : h.name.substr(slash + 1);
    // Must come directly before the header it describes, since the records apply to the next
    // ordinary entry. Its own name is the file's path with PaxHeaders.0 put in before the last
    // part.
    QO_TRY(WriteRaw(fs::Join({dir, "PaxHeaders.0", file}), records, kTypeXHeader));
    fill(true);
  }
  SetFormatUSTAR(b, true);
  if (auto r = out_.Write(std::string_view(b.data(), kBlock)); !r) return Fail(r.error());
  remaining_ = HeaderOnly(h.typeflag) ? 0 : h.size;
  // 700 bytes of data leave 188 in the last block and so need 324 bytes of padding.
  pad_ = (static_cast<int64_t>(kBlock) - remaining_ % static_cast<int64_t>(kBlock)) % static_cast<int64_t>(kBlock);
  return Ok();
}

Status Writer::Write(std::string_view data) {
  if (err_) return qo::Fail(*err_);
  // Checked before any output, so a refused call leaves the entry as it was and a shorter write
  // can follow.
  if (static_cast<int64_t>(data.size()) > remaining_) {
    return qo::Fail(New("archive/tar: write too long"));
  }
  if (auto r = out_.Write(data); !r) return Fail(r.error());
  remaining_ -= static_cast<int64_t>(data.size());
  return Ok();
}

// A source that fails partway leaves remaining_ above zero, so the next Flush reports the missing
// bytes. The buffer is allocated on first use and kept for later entries.
Status Writer::WriteFrom(Source& src) {
  if (buf_.empty()) buf_.resize(64 * 1024);
  while (true) {
    auto n = src.Read(buf_);
    if (!n) return qo::Fail(n.error());
    if (*n == 0) return Ok();
    QO_TRY(Write(std::string_view(buf_.data(), *n)));
  }
}

// The entry is flushed before closed_ is set, so a Close refused for missing data does not count
// as done. The two zero blocks are the end mark that Next looks for.
Status Writer::Close() {
  if (closed_) return Ok();
  QO_TRY(Flush());
  closed_ = true;
  static const std::string kEnd(2 * kBlock, '\0');
  if (auto r = out_.Write(kEnd); !r) return Fail(r.error());
  return Ok();
}

// --- Reader

namespace {

// A field used to its full length has no NUL, so the whole of it is the value.
std::string_view CString(const Block& b, Field f) {
  std::string_view s(b.data() + f.off, f.len);
  size_t nul = s.find('\0');
  return nul == std::string_view::npos ? s : s.substr(0, nul);
}

Result<int64_t> ParseNumeric(const Block& b, Field f) {
  std::string_view s(b.data() + f.off, f.len);
  if (!s.empty() && (static_cast<unsigned char>(s[0]) & 0x80)) {
    // Base-256: two's complement, big-endian, first bit is the marker.
    bool neg = (static_cast<unsigned char>(s[0]) & 0x40) != 0;
    uint64_t x = 0;
    for (size_t i = 0; i < s.size(); i++) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      // Negative numbers are built up inverted and inverted back at the end: a field of all 0xFF
      // bytes gives 0 here and -1 as the result.
      if (neg) c = static_cast<unsigned char>(~c);
      if (i == 0) c &= 0x7F;
      // Another shift would push out bits that are in use. A 12-byte field passes as long as its
      // leading bytes are zero, as with 8 GiB, which needs only the last five.
      if (x >> 56) return Fail(HeaderError());
      x = (x << 8) | c;
    }
    if (x >> 63) return Fail(HeaderError());
    return neg ? ~static_cast<int64_t>(x) : static_cast<int64_t>(x);
  }
  while (!s.empty() && (s.front() == ' ' || s.front() == '\0')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  // A blank field counts as zero.
  if (s.empty()) return int64_t{0};
  int64_t v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v, 8);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return Fail(HeaderError());
  return v;
}

// A record is "<length> <key>=<value>" and a newline, with the length covering all of it: "12
// uid=1234" and its newline are 12 bytes. Of two records with the same key the later one wins, and
// a value may itself contain "=".
Result<std::map<std::string, std::string>> ParsePax(std::string_view s) {
  std::map<std::string, std::string> out;
  while (!s.empty()) {
    size_t sp = s.find(' ');
    if (sp == std::string_view::npos) return Fail(HeaderError());
    size_t len = 0;
    auto res = std::from_chars(s.data(), s.data() + sp, len);
    // A length that does not reach past the space would make the subtraction below wrap around;
    // one beyond the input would run into missing data.
    if (res.ec != std::errc() || len <= sp || len > s.size()) return Fail(HeaderError());
    std::string_view rec = s.substr(sp + 1, len - sp - 1);
    s.remove_prefix(len);
    if (rec.empty() || rec.back() != '\n') return Fail(HeaderError());
    rec.remove_suffix(1);
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos || eq == 0) return Fail(HeaderError());
    out[std::string(rec.substr(0, eq))] = std::string(rec.substr(eq + 1));
  }
  return out;
}

Result<fs::Time> ParsePaxTime(const std::string& v) {
  std::string_view s = v;
  // The sign is taken off first and applied to the total, since "-0.5" would lose it if the whole
  // part were parsed as -0.
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot), frac = dot == std::string_view::npos ? "" : s.substr(dot + 1);
  int64_t secs = 0;
  auto res = std::from_chars(whole.data(), whole.data() + whole.size(), secs);
  if (whole.empty() || res.ec != std::errc() || res.ptr != whole.data() + whole.size()) {
    return Fail(HeaderError());
  }
  int64_t nanos = 0;
  for (size_t i = 0; i < 9; i++) {
    // Short fractions are filled with zeros and digits after the ninth are ignored: "1.5" gives
    // 500000000 nanoseconds.
    char c = i < frac.size() ? frac[i] : '0';
    if (c < '0' || c > '9') return Fail(HeaderError());
    nanos = nanos * 10 + (c - '0');
  }
  int64_t total = secs * 1000000000 + nanos;
  return fs::Time(std::chrono::nanoseconds(neg ? -total : total));
}

}  // namespace

// Loops because a source may give less than asked. `eof` is set only when the input ends before
// the first byte; an end partway, or with a null `eof`, is an error.
Status Reader::ReadFull(char* buf, size_t n, bool* eof) {
  size_t got = 0;
  while (got < n) {
    auto r = in_.Read(std::span<char>(buf + got, n - got));
    if (!r) return qo::Fail(r.error());
    if (*r == 0) {
      if (got == 0 && eof != nullptr) {
        *eof = true;
        return Ok();
      }
      return qo::Fail(New("unexpected EOF"));
    }
    got += *r;
  }
  return Ok();
}

Status Reader::Skip(int64_t n) {
  char buf[8192];
  while (n > 0) {
    size_t chunk = static_cast<size_t>(std::min<int64_t>(n, sizeof buf));
    QO_TRY(ReadFull(buf, chunk, nullptr));
    n -= static_cast<int64_t>(chunk);
  }
  return Ok();
}

Result<std::optional<Header>> Reader::Next() {
  if (done_) return std::optional<Header>();
  // The caller may have read only part of the entry, so the rest and the padding are passed over
  // to reach the next header block.
  QO_TRY(Skip(remaining_ + pad_));
  remaining_ = pad_ = 0;
  // Kept across the loop but not across calls, so extension data applies to the one entry that
  // follows it.
  std::map<std::string, std::string> pax;
  std::optional<std::string> long_name, long_link;
  while (true) {
    Block b;
    bool eof = false;
    QO_TRY(ReadFull(b.data(), kBlock, &eof));
    // An archive that stops at a block boundary without an end mark is accepted.
    if (eof) {
      done_ = true;
      return std::optional<Header>();
    }
    // One zero block must be followed by another or by the end of the input. Setting done_ makes
    // later calls return empty without reading on.
    if (std::all_of(b.begin(), b.end(), [](char c) { return c == 0; })) {
      Block b2;
      eof = false;
      QO_TRY(ReadFull(b2.data(), kBlock, &eof));
      if (!eof && !std::all_of(b2.begin(), b2.end(), [](char c) { return c == 0; })) {
        return Fail(HeaderError());
      }
      done_ = true;
      return std::optional<Header>();
    }
    int64_t signed_sum = 0;
    int64_t unsigned_sum = ChecksumOf(b, &signed_sum);
    auto stored = ParseNumeric(b, kChksum);
    if (!stored || (*stored != unsigned_sum && *stored != signed_sum)) return Fail(HeaderError());

    Header h;
    h.typeflag = b[kTypeflag.off];
    h.name = CString(b, kName);
    h.linkname = CString(b, kLinkname);
    h.mode = QO_TRY(ParseNumeric(b, kMode));
    h.uid = QO_TRY(ParseNumeric(b, kUid));
    h.gid = QO_TRY(ParseNumeric(b, kGid));
    h.size = QO_TRY(ParseNumeric(b, kSize));
    int64_t mtime = QO_TRY(ParseNumeric(b, kMtime));
    h.mod_time = fs::Time(std::chrono::seconds(mtime));
    std::string_view magic(b.data() + kMagic.off, 6);
    bool ustar = magic == std::string_view("ustar\0", 6);
    bool gnu = magic == "ustar " ;
    if (ustar || gnu) {
      h.uname = CString(b, kUname);
      h.gname = CString(b, kGname);
      h.devmajor = QO_TRY(ParseNumeric(b, kDevmajor));
      h.devminor = QO_TRY(ParseNumeric(b, kDevminor));
      std::string prefix(CString(b, kPrefix));
      // Only the exact USTAR magic has a path prefix here; the GNU format uses that area for other
      // fields.
      if (ustar && !prefix.empty()) h.name = prefix + "/" + h.name;
    }
    // Base-256 fields can hold negative numbers, which would break the buffer size and padding
    // sums below.
    if (h.size < 0) return Fail(HeaderError());

    if (h.typeflag == kTypeXHeader || h.typeflag == kTypeXGlobalHeader || h.typeflag == kTypeGNULongName ||
        h.typeflag == kTypeGNULongLink) {
      // Checked before the buffer is allocated, because the size comes from the archive.
      if (h.size > kMaxSpecialFileSize) return Fail(New("archive/tar: header field too long"));
      std::string data(static_cast<size_t>(h.size), '\0');
      QO_TRY(ReadFull(data.data(), data.size(), nullptr));
      QO_TRY(Skip((static_cast<int64_t>(kBlock) - h.size % static_cast<int64_t>(kBlock)) %
                  static_cast<int64_t>(kBlock)));
      if (h.typeflag == kTypeXHeader) {
        auto recs = QO_TRY(ParsePax(data));
        for (auto& [k, v] : recs) pax[k] = v;
      } else if (h.typeflag == kTypeGNULongName || h.typeflag == kTypeGNULongLink) {
        size_t nul = data.find('\0');
        if (nul != std::string::npos) data.resize(nul);
        (h.typeflag == kTypeGNULongName ? long_name : long_link) = data;
      }
      // Global PAX headers end up here too, read past without being applied to any entry.
      continue;
    }
    if (long_name) h.name = *long_name;
    if (long_link) h.linkname = *long_link;
    // Applied after the GNU names, so a PAX path or link target wins over both those and the
    // header's own fields.
    for (const auto& [k, v] : pax) {
      auto num = [&](int64_t* field) -> Status {
        auto res = std::from_chars(v.data(), v.data() + v.size(), *field);
        if (res.ec != std::errc() || res.ptr != v.data() + v.size()) return qo::Fail(HeaderError());
        return Ok();
      };
      if (k == "path") {
        h.name = v;
      } else if (k == "linkpath") {
        h.linkname = v;
      } else if (k == "uname") {
        h.uname = v;
      } else if (k == "gname") {
        h.gname = v;
      } else if (k == "size") {
        // Has to happen before remaining_ is set: a size of 8 GiB or more does not fit the octal
        // field, and this file's writer stores 0 there.
        QO_TRY(num(&h.size));
      } else if (k == "uid") {
        QO_TRY(num(&h.uid));
      } else if (k == "gid") {
        QO_TRY(num(&h.gid));
      } else if (k == "mtime") {
        h.mod_time = QO_TRY(ParsePaxTime(v));
      } else {
        h.pax_records[k] = v;
      }
    }
    // Looks at the final name, since entries of these types mark a directory only by its trailing
    // slash.
    if (h.typeflag == '\0' || h.typeflag == '7') h.typeflag = h.name.ends_with("/") ? kTypeDir : kTypeReg;
    remaining_ = HeaderOnly(h.typeflag) ? 0 : h.size;
    pad_ = (static_cast<int64_t>(kBlock) - remaining_ % static_cast<int64_t>(kBlock)) %
           static_cast<int64_t>(kBlock);
    return std::optional<Header>(std::move(h));
  }
}

// Never reads past the current entry, and gives 0 at its end. The input ending inside the entry is
// an error, so truncation is not mistaken for a short file.
Result<size_t> Reader::Read(std::span<char> buf) {
  if (remaining_ <= 0) return size_t{0};
  size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(buf.size())));
  auto n = in_.Read(buf.subspan(0, want));
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(New("unexpected EOF"));
  remaining_ -= static_cast<int64_t>(*n);
  return *n;
}

Result<std::string> Reader::ReadAll() {
  // Grows with what actually arrives: a damaged size field must not make
  // us reserve gigabytes up front.
  std::string out;
  constexpr int64_t kStep = 1 << 20;
  // Continues from wherever earlier Read calls stopped. An entry with 2.5 MiB left takes three
  // steps, and if one fails, the bytes gathered so far are dropped with the error.
  while (remaining_ > 0) {
    size_t at = out.size();
    size_t n = static_cast<size_t>(std::min(remaining_, kStep));
    out.resize(at + n);
    QO_TRY(ReadFull(out.data() + at, n, nullptr));
    remaining_ -= static_cast<int64_t>(n);
  }
  return out;
}

}  // namespace qo::tar
