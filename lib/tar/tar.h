// Streaming tar archives.
//
// `Writer` produces the bytes Go's archive/tar writer produces for the same
// headers: USTAR where the fields fit (long names split into prefix and
// name), a PAX extended header ("PaxHeaders.0/<name>") for what does not fit
// (long paths and link targets, non-ASCII text, large sizes and IDs), fields
// formatted as Go formats them, modification times rounded to the second,
// and two zero blocks at the end. Equal headers and bodies give equal bytes,
// so digests of archives built from sorted inputs are stable.
//
// `Reader` reads USTAR, PAX (extended and GNU long-name records) and old V7
// archives entry by entry without loading them whole.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/fs/fs.h"

namespace qo::tar {

inline constexpr char kTypeReg = '0';
inline constexpr char kTypeLink = '1';
inline constexpr char kTypeSymlink = '2';
inline constexpr char kTypeChar = '3';
inline constexpr char kTypeBlock = '4';
inline constexpr char kTypeDir = '5';
inline constexpr char kTypeFifo = '6';
inline constexpr char kTypeXHeader = 'x';
inline constexpr char kTypeXGlobalHeader = 'g';
inline constexpr char kTypeGNULongName = 'L';
inline constexpr char kTypeGNULongLink = 'K';

struct Header {
  char typeflag = kTypeReg;
  std::string name;
  std::string linkname;
  int64_t size = 0;
  int64_t mode = 0;  // permission bits (and setuid/setgid/sticky as 04000/02000/01000)
  int64_t uid = 0;
  int64_t gid = 0;
  std::string uname;
  std::string gname;
  fs::Time mod_time{};  // the epoch means "no time" and is written as 0
  int64_t devmajor = 0;
  int64_t devminor = 0;
  // Extended records read from a PAX header that have no field above.
  std::map<std::string, std::string> pax_records;
};

// tar.FileInfoHeader without owner lookup: name, size (regular files),
// permission bits and mode flags, modification time and the type from `info`;
// `link` is the target of a symlink. Folders get a trailing '/'.
// IDs stay 0 unless the caller sets them. Sockets cannot be archived.
Result<Header> FileInfoHeader(const fs::FileInfo& info, std::string_view link);

// Where written bytes go.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status Write(std::string_view data) = 0;
};

// Collects the bytes in memory.
class StringSink : public Sink {
 public:
  Status Write(std::string_view data) override {
    data_.append(data);
    return Ok();
  }
  std::string& data() { return data_; }

 private:
  std::string data_;
};

// Writes into an open file.
class FileSink : public Sink {
 public:
  explicit FileSink(fs::File& f) : f_(f) {}
  Status Write(std::string_view data) override { return f_.Write(data); }

 private:
  fs::File& f_;
};

// Where read bytes come from. Read returns 0 only at the end.
class Source {
 public:
  virtual ~Source() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

class StringSource : public Source {
 public:
  explicit StringSource(std::string_view data) : data_(data) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string_view data_;
};

// Reads from an open file.
class FileSource : public Source {
 public:
  explicit FileSource(fs::File& f) : f_(f) {}
  Result<size_t> Read(std::span<char> buf) override { return f_.Read(buf); }

 private:
  fs::File& f_;
};

class Writer {
 public:
  explicit Writer(Sink& out) : out_(out) {}
  // Starts an entry; the previous one must have received all its bytes.
  Status WriteHeader(const Header& hdr);
  // Body bytes of the current entry; more than its size fails with
  // "archive/tar: write too long".
  Status Write(std::string_view data);
  // Copies the rest of the body from `src`.
  Status WriteFrom(Source& src);
  // Pads the current entry; fails when its body is incomplete.
  Status Flush();
  // Flushes and writes the end-of-archive blocks. Further writes fail.
  Status Close();

 private:
  Status WriteRaw(std::string_view name, std::string_view data, char flag);
  Status Fail(Error err);

  Sink& out_;
  int64_t remaining_ = 0;  // body bytes still owed by the current entry
  int64_t pad_ = 0;        // padding after the body
  bool closed_ = false;
  std::optional<Error> err_;
  std::vector<char> buf_;  // for WriteFrom
};

class Reader {
 public:
  explicit Reader(Source& in) : in_(in) {}
  // The next entry's header, nothing at the end of the archive. The rest of
  // the previous entry's body is skipped.
  Result<std::optional<Header>> Next();
  // Body bytes of the current entry; 0 at its end.
  Result<size_t> Read(std::span<char> buf);
  // The rest of the current entry's body.
  Result<std::string> ReadAll();

 private:
  Status ReadFull(char* buf, size_t n, bool* eof);
  Status Skip(int64_t n);

  Source& in_;
  int64_t remaining_ = 0;
  int64_t pad_ = 0;
  bool done_ = false;
};

}  // namespace qo::tar
