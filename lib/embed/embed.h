// Files compiled into the binary by the qo_embed() build helper.
#pragma once

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>

namespace qo::embed {

// One embedded file: its path relative to the bundle's base folder ('/'
// separated) and its bytes, which live for the whole process.
struct File {
  std::string_view path;
  std::string_view data;
};

// A read-only set of embedded files, sorted by path.
class Bundle {
 public:
  explicit Bundle(std::span<const File> files) : files_(files) {}

  std::span<const File> Files() const { return files_; }

  // Returns the bytes of the file at `path`, or nothing when absent.
  std::optional<std::string_view> Find(std::string_view path) const {
    auto it = std::lower_bound(files_.begin(), files_.end(), path,
                               [](const File& f, std::string_view p) { return f.path < p; });
    if (it == files_.end() || it->path != path) return std::nullopt;
    return it->data;
  }

 private:
  std::span<const File> files_;
};

}  // namespace qo::embed
