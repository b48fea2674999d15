#include "internal/xpkg/source.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "lib/ctx/task_group.h"
#include "lib/fs/walk.h"

namespace qo::xpkg {

namespace {

constexpr std::string_view kSeparator = "...\n---\n";

class TextStream : public Stream {
 public:
  // `starts`: byte offsets where each of `names` begins in `text`;
  // `separated`: each file is followed by kSeparator.
  // `next`: the name of the file after the last one, when the text is a
  // group of a folder's files.
  TextStream(std::string text, std::vector<std::string> names, std::vector<int64_t> starts, bool separated,
             std::string next = "")
      : text_(std::move(text)),
        names_(std::move(names)),
        starts_(std::move(starts)),
        separated_(separated),
        next_(std::move(next)) {}
  Result<std::string> ReadAll() override { return text_; }
  std::optional<std::string_view> Text() const override { return text_; }
  void Release(int64_t begin, int64_t end) override {
    // Whole pages inside the range go back to the system.
    static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    uintptr_t from = reinterpret_cast<uintptr_t>(text_.data() + begin);
    uintptr_t to = reinterpret_cast<uintptr_t>(text_.data() + end);
    from = (from + page - 1) & ~(page - 1);
    to &= ~(page - 1);
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  }
  std::vector<int64_t> Parts() const override { return separated_ ? starts_ : std::vector<int64_t>{}; }
  std::string Annotate(int64_t offset) const override {
    if (names_.empty()) return "";
    auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
    if (it == starts_.begin()) return "";
    size_t i = static_cast<size_t>(it - starts_.begin()) - 1;
    int64_t file_end = i + 1 < starts_.size() ? starts_[i + 1] : static_cast<int64_t>(text_.size());
    if (separated_) {
      // The "---" line after a file starts the next file's first document;
      // the "..." line before it is where errors at the file's end are found,
      // and counts as the file's last line.
      int64_t dashes = file_end - 4;
      if (offset >= dashes && i + 1 < starts_.size()) return fmt::format("{}:1", names_[i + 1]);
      if (offset >= dashes && i + 1 == starts_.size() && !next_.empty()) return fmt::format("{}:1", next_);
      file_end -= static_cast<int64_t>(kSeparator.size()) + 1;
    }
    int64_t end = std::max(std::min(offset, file_end), starts_[i]);
    int64_t line = 1 + std::count(text_.begin() + starts_[i], text_.begin() + end, '\n');
    return fmt::format("{}:{}", names_[i], line);
  }

 private:
  std::string text_;
  std::vector<std::string> names_;
  std::vector<int64_t> starts_;
  bool separated_;
  std::string next_;
};

Error TooLarge(std::string_view path) {
  return New(fmt::format("package file {} is larger than {}, the limit of a package file", path,
                         fs::FormatSize(kMaxSourceFileSize)))
      .WithKind(fs::kTooLarge);
}

// Reads a regular file, refusing one larger than the limit before reading.
Result<std::string> ReadLimited(fs::Fs& fsys, const std::string& path) {
  auto data = fs::ReadUserFile(fsys, path, fs::UserFileKind{"package file", kMaxSourceFileSize});
  if (!data && Is(data.error(), fs::kTooLarge)) return Fail(TooLarge(path));
  return data;
}

// Reads a folder's listed files into one stream.
Result<StreamPtr> ReadFolder(const ctx::Ctx& ctx, fs::Fs& fsys, std::vector<std::string> files,
                             const std::vector<int64_t>& sizes) {
  // Files are read on several workers straight into the place the walk's
  // sizes give them in the stream, which is then closed up; a file that
  // grew since the walk is kept aside. The first failure in walk order is
  // the one reported, as a reading in one pass would.
  std::vector<size_t> slots;
  size_t total = 0;
  for (const int64_t size : sizes) {
    slots.push_back(total);
    total += static_cast<size_t>(size) + 1 + kSeparator.size();
  }
  std::string text(total, '\0');
  std::vector<std::optional<Error>> errors(files.size());
  std::vector<size_t> lengths(files.size());
  std::vector<std::optional<std::string>> grown(files.size());
  QO_TRY(ctx::ParallelFor(ctx, files.size(), 0, [&](const ctx::Ctx&, size_t i) -> Status {
    auto data = ReadLimited(fsys, files[i]);
    if (!data) {
      errors[i] = data.error();
    } else if (data->size() > static_cast<size_t>(sizes[i])) {
      grown[i] = std::move(*data);
    } else {
      std::memcpy(text.data() + slots[i], data->data(), data->size());
      lengths[i] = data->size();
    }
    return Ok();
  }));
  for (const auto& e : errors) {
    if (e) return Fail(*e);
  }
  std::vector<int64_t> starts;
  if (std::any_of(grown.begin(), grown.end(), [](const auto& g) { return g.has_value(); })) {
    std::string joined;
    for (size_t i = 0; i < files.size(); ++i) {
      starts.push_back(static_cast<int64_t>(joined.size()));
      joined += grown[i] ? std::string_view(*grown[i]) : std::string_view(text).substr(slots[i], lengths[i]);
      if (!joined.empty() && joined.back() != '\n') joined.push_back('\n');
      joined += kSeparator;
    }
    text = std::move(joined);
  } else {
    // Each file moves down to where the one before it ended: never past its
    // own slot, so the files after it stay where they were read.
    size_t end = 0;
    for (size_t i = 0; i < files.size(); ++i) {
      starts.push_back(static_cast<int64_t>(end));
      std::memmove(text.data() + end, text.data() + slots[i], lengths[i]);
      end += lengths[i];
      if (end > 0 && text[end - 1] != '\n') text[end++] = '\n';
      std::memcpy(text.data() + end, kSeparator.data(), kSeparator.size());
      end += kSeparator.size();
    }
    text.resize(end);
  }
  return StreamPtr(std::make_unique<TextStream>(std::move(text), std::move(files), std::move(starts), true));
}

// A folder's files, read a group at a time (ReadParts) or, when the whole
// stream is asked for, all at once.
class FolderStream : public Stream {
 public:
  FolderStream(fs::FsPtr fsys, std::vector<std::string> files, std::vector<int64_t> sizes)
      : fsys_(std::move(fsys)), files_(std::move(files)), sizes_(std::move(sizes)) {}

  Result<std::string> ReadAll() override {
    QO_TRY(Whole());
    return whole_->ReadAll();
  }
  std::string Annotate(int64_t offset) const override { return whole_ ? whole_->Annotate(offset) : ""; }
  std::vector<int64_t> Parts() const override { return whole_ ? whole_->Parts() : std::vector<int64_t>{}; }
  std::optional<std::string_view> Text() const override {
    return whole_ ? whole_->Text() : std::nullopt;
  }
  void Release(int64_t begin, int64_t end) override {
    if (whole_) whole_->Release(begin, end);
  }
  std::vector<int64_t> PartSizes() const override { return whole_ ? std::vector<int64_t>{} : sizes_; }

  Result<StreamPtr> ReadParts(size_t first, size_t last) override {
    last = std::min(last, files_.size());
    std::string text;
    size_t total = 0;
    for (size_t i = first; i < last; ++i) total += static_cast<size_t>(sizes_[i]) + 1 + kSeparator.size();
    text.reserve(total);
    std::vector<std::string> names;
    std::vector<int64_t> starts;
    for (size_t i = first; i < last; ++i) {
      auto data = ReadLimited(*fsys_, files_[i]);
      if (!data) return Fail(WrapWithMessage(data.error(), data.error().Message()).WithKind(kSourceRead));
      starts.push_back(static_cast<int64_t>(text.size()));
      names.push_back(files_[i]);
      text += *data;
      if (!text.empty() && text.back() != '\n') text.push_back('\n');
      text += kSeparator;
    }
    std::string next = last < files_.size() ? files_[last] : "";
    return StreamPtr(
        std::make_unique<TextStream>(std::move(text), std::move(names), std::move(starts), true, std::move(next)));
  }

 private:
  Status Whole() {
    if (whole_) return Ok();
    StreamPtr s = QO_TRY(ReadFolder(ctx::Background(), *fsys_, files_, sizes_));
    whole_ = std::move(s);
    return Ok();
  }

  fs::FsPtr fsys_;
  std::vector<std::string> files_;
  std::vector<int64_t> sizes_;
  StreamPtr whole_;
};

class FolderSource : public Backend {
 public:
  FolderSource(fs::FsPtr fsys, std::string root, std::vector<FilterFn> filters)
      : fsys_(std::move(fsys)), root_(std::move(root)), filters_(std::move(filters)) {}

  Result<StreamPtr> Init(const ctx::Ctx& ctx) override {
    Listing l = QO_TRY(List(ctx));
    return ReadFolder(ctx, *fsys_, std::move(l.files), l.sizes);
  }

  Result<StreamPtr> InitInParts(const ctx::Ctx& ctx) override {
    Listing l = QO_TRY(List(ctx));
    return StreamPtr(std::make_unique<FolderStream>(fsys_, std::move(l.files), std::move(l.sizes)));
  }

 private:
  struct Listing {
    std::vector<std::string> files;
    std::vector<int64_t> sizes;  // as the walk saw them
  };

  Result<Listing> List(const ctx::Ctx& ctx) const {
    QO_TRY(fsys_->Stat(root_));
    std::vector<std::string> files;
    std::vector<int64_t> sizes;
    // Links are followed while they stay inside the root: the walk goes
    // through a view of the root, and names paths as the root's own.
    auto view = fs::NewBasePathFs(fsys_, root_);
    auto walked = fs::WalkFollowingLinks(*view, "/", [&](const std::string& in_view, const fs::FileInfo* info,
                                                         const Error* err) -> Status {
      std::string path = in_view == "/" ? root_ : fs::Join(root_, in_view);
      if (err && Is(*err, fs::kOutsideBase)) {
        return Fail(Errorf("symbolic link {} leads outside the package folder {}", path, root_));
      }
      if (err) {
        if (auto l = fsys_->Lstat(path); l && l->IsSymlink()) {
          return Fail(Wrapf(*err, "cannot follow symbolic link {}", path));
        }
        return Fail(*err);
      }
      QO_TRY(ctx.Check());
      for (const FilterFn& f : filters_) {
        if (QO_TRY(f(path, *info))) return info->IsDir() && path != root_ ? Fail(fs::SkipDir()) : Ok();
      }
      if (info->IsDir() || !info->IsRegular()) return Ok();
      if (info->size > kMaxSourceFileSize) return Fail(TooLarge(path));
      files.push_back(path);
      sizes.push_back(info->size);
      return Ok();
    });
    if (!walked) return Fail(walked.error());
    return Listing{std::move(files), std::move(sizes)};
  }

  fs::FsPtr fsys_;
  std::string root_;
  std::vector<FilterFn> filters_;
};

class FileSource : public Backend {
 public:
  FileSource(fs::FsPtr fsys, std::string path) : fsys_(std::move(fsys)), path_(std::move(path)) {}
  Result<StreamPtr> Init(const ctx::Ctx&) override {
    std::string data = QO_TRY(ReadLimited(*fsys_, path_));
    return StreamPtr(std::make_unique<TextStream>(std::move(data), std::vector<std::string>{path_},
                                                  std::vector<int64_t>{0}, false));
  }

 private:
  fs::FsPtr fsys_;
  std::string path_;
};

class EchoSource : public Backend {
 public:
  explicit EchoSource(std::string text) : text_(std::move(text)) {}
  Result<StreamPtr> Init(const ctx::Ctx&) override {
    return StreamPtr(std::make_unique<TextStream>(text_, std::vector<std::string>{}, std::vector<int64_t>{}, false));
  }

 private:
  std::string text_;
};

bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

}  // namespace

FilterFn SkipContains(std::string text) {
  return [text = std::move(text)](const std::string& path, const fs::FileInfo&) -> Result<bool> {
    return path.find(text) != std::string::npos;
  };
}

FilterFn SkipNotYAML() {
  return [](const std::string& path, const fs::FileInfo& info) -> Result<bool> {
    if (info.IsDir()) return false;
    return !(EndsWith(path, ".yaml") || EndsWith(path, ".yml"));
  };
}

FilterFn SkipExtension(std::string ext) {
  return [ext = std::move(ext)](const std::string& path, const fs::FileInfo& info) -> Result<bool> {
    return !info.IsDir() && EndsWith(path, ext);
  };
}

BackendPtr NewFolderSource(fs::FsPtr fsys, std::string root, std::vector<FilterFn> filters) {
  return std::make_shared<FolderSource>(std::move(fsys), std::move(root), std::move(filters));
}
BackendPtr NewFileSource(fs::FsPtr fsys, std::string path) {
  return std::make_shared<FileSource>(std::move(fsys), std::move(path));
}
BackendPtr NewEchoSource(std::string text) { return std::make_shared<EchoSource>(std::move(text)); }

}  // namespace qo::xpkg
