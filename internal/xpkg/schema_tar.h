// The tarball of a language schema tree, which becomes a package's schema
// layer.
//
//   SchemaParser p(fsys, ".", 0644);
//   std::string tar = QO_TRY(p.Generate());
#pragma once

#include <string>

#include "lib/errors/errors.h"
#include "lib/fs/fs.h"

namespace qo::xpkg {

class SchemaParser {
 public:
  // `fsys` may be null: Generate then gives no bytes.
  SchemaParser(fs::FsPtr fsys, std::string root_path, fs::FileMode mode)
      : fsys_(std::move(fsys)), root_path_(std::move(root_path)), mode_(mode) {}

  const fs::FsPtr& Filesystem() const { return fsys_; }

  // Walks the tree from the root path (names of each folder in byte order)
  // and writes every regular file as one tar entry named by its path below
  // the root, with the parser's mode, owner 0 and no time; folders get no
  // entries. Errors: "failed to walk through filesystem", "failed to access
  // %s", "failed to open file %s", "failed to read file content %s", "failed
  // to add file %s to tar", "failed to close tar writer", each wrapping its
  // cause.
  Result<std::string> Generate() const;

 private:
  fs::FsPtr fsys_;
  std::string root_path_;
  fs::FileMode mode_;
};

}  // namespace qo::xpkg
