/*
 * Moves blob bytes between sources, which are pulled from until a read returns 0, and sinks, which
 * are pushed to in order. File sections are read by position; files are written under a temporary
 * name. An AtomicFile goes through Create, then Writes, then Commit: fd_ becomes -1 once it is
 * closed, and committed_ tells the destructor whether the temporary file still has to be removed.
 */
#include "lib/oci/v1/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/fs/fs.h"
#include "lib/fs/temp.h"

namespace qo::oci::v1 {

Result<std::string> ReadAll(Source& src, int64_t limit) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    size_t n = QO_TRY(src.Read(std::span<char>(buf, sizeof buf)));
    if (n == 0) break;
    out.append(buf, n);
    // Exactly `limit` bytes pass and one more fails. The test follows the append, so memory use
    // can exceed the limit by up to one 64 KiB buffer.
    if (limit >= 0 && static_cast<int64_t>(out.size()) > limit) {
      return Fail(Errorf("more than {} bytes", limit));
    }
  }
  return out;
}

Result<int64_t> Copy(Source& src, Sink& dst) {
  std::unique_ptr<char[]> buf(new char[256 * 1024]);
  int64_t total = 0;
  for (;;) {
    size_t n = QO_TRY(src.Read(std::span<char>(buf.get(), 256 * 1024)));
    if (n == 0) break;
    QO_TRY(dst.Write(std::string_view(buf.get(), n)));
    total += static_cast<int64_t>(n);
  }
  return total;
}

Status Drain(Source& src) {
  std::unique_ptr<char[]> buf(new char[256 * 1024]);
  for (;;) {
    size_t n = QO_TRY(src.Read(std::span<char>(buf.get(), 256 * 1024)));
    if (n == 0) return Ok();
  }
}

Result<size_t> OwnedStringSource::Read(std::span<char> buf) {
  // pos_ never passes the size, so the subtraction cannot wrap; at the end it gives 0, which
  // signals the end of the stream.
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::unique_ptr<FileSection>> FileSection::Open(const std::string& path, int64_t offset, int64_t length) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fs::PathError("open", path, errno));
  // Offset 100 with length 50 gives end 150. The range is not compared with the file's size here;
  // a short file shows up in Read.
  int64_t end = length < 0 ? -1 : offset + length;
  return std::unique_ptr<FileSection>(new FileSection(fd, path, offset, end));
}

FileSection::~FileSection() { ::close(fd_); }

Result<size_t> FileSection::Read(std::span<char> buf) {
  size_t want = buf.size();
  if (end_ >= 0) want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), end_ - pos_));
  if (want == 0) return size_t{0};
  for (;;) {
    ssize_t n = ::pread(fd_, buf.data(), want, pos_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fs::PathError("read", path_, errno));
    // With a fixed end, running out of file early is an error, since a plain 0 would pass a
    // truncated section off as complete.
    if (n == 0 && end_ >= 0) {
      return Fail(Errorf("read {}: unexpected end of file at offset {}, {} bytes short", path_, pos_, end_ - pos_));
    }
    pos_ += n;
    return static_cast<size_t>(n);
  }
}

Result<std::unique_ptr<AtomicFile>> AtomicFile::Create(const std::string& path, int mode) {
  std::string dir = fs::Dir(path);
  // Named by this process; copies left by writers that were killed go first.
  auto opened = fs::OpenOwnedTempFile(dir, "." + fs::Base(path) + ".tmp-");
  if (!opened) return Fail(fs::WithPath(opened.error(), path));
  int fd = opened->fd;
  std::string tmp = std::move(opened->path);
  // Unlike a mode given at creation, fchmod is not reduced by the umask.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    // Saved first, because close and unlink may overwrite errno.
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(fs::PathError("chmod", tmp, e));
  }
  return std::unique_ptr<AtomicFile>(new AtomicFile(fd, path, tmp));
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(tmp_.c_str());
}

Status AtomicFile::FlushBuffer() {
  const char* p = buf_.data();
  size_t left = buf_.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fs::PathError("write", path_, errno));
    p += n;
    left -= static_cast<size_t>(n);
  }
  buf_.clear();
  return Ok();
}

Status AtomicFile::Write(std::string_view data) {
  if (fd_ < 0) return Fail(Errorf("write {}: file already closed", path_));
  // With 1,000,000 bytes waiting and 100,000 arriving, the sum exceeds 1,048,576, so the waiting
  // bytes go out first and the new ones take their place. Flushing first keeps the bytes in order.
  if (buf_.size() + data.size() > (1u << 20)) {
    QO_TRY(FlushBuffer());
    if (data.size() >= (1u << 20)) {
      buf_.assign(data);
      return FlushBuffer();
    }
  }
  buf_.append(data);
  return Ok();
}

Status AtomicFile::Commit() {
  if (fd_ < 0) return Fail(Errorf("commit {}: file already closed", path_));
  QO_TRY(FlushBuffer());
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (::fsync(fd_) != 0) return Fail(fs::PathError("sync", path_, errno));
  int fd = fd_;
  // Cleared before the close, so that the destructor does not close the same descriptor number
  // again if a later step fails.
  fd_ = -1;
  if (::close(fd) != 0) return Fail(fs::PathError("close", path_, errno));
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) return Fail(fs::PathError("rename", path_, errno));
  committed_ = true;
  // Syncing the folder makes the new name itself last through a crash. The rename has already
  // happened, so a failure here does not fail the commit.
  int dfd = ::open(fs::Dir(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

}  // namespace qo::oci::v1
