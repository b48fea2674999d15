// Walking a tree with its links followed: the rule every reader of a package
// or project folder shares.
//
//   auto view = fs::NewBasePathFs(fs::NewOsFs(), package_root);  // links must stay inside
//   QO_TRY(fs::WalkFollowingLinks(*view, "/", [&](const std::string& path, const fs::FileInfo* info,
//                                                 const Error* err) -> Status { ... }));
#pragma once

#include <string_view>

#include "lib/fs/fs.h"

namespace qo::fs {

// Walk with links followed: a link to a file is reported under its own path
// with the information of the file it leads to, a link to a folder is walked
// as that folder. `fs` follows the links, so a view confined to a folder
// (BasePathFs) refuses those that lead out of it (kOutsideBase). A link that
// cannot be followed (outside the view, dangling) or that leads to a folder
// holding it is handed to the callback as a failure of its path.
Status WalkFollowingLinks(Fs& fs, std::string_view root, const WalkFunc& fn);

}  // namespace qo::fs
