// Extracting tar archives into a file system, safely: entries whose names
// are absolute or climb out through "..", links and device entries are
// refused, and modes keep only the permission bits (no setuid, setgid or
// sticky bit).
//
//   QO_TRY(tar::ExtractAll(source, *fs));                       // every entry
//   QO_TRY(tar::ExtractTo(source, *fs, "report", "report3"));   // one folder, renamed
#pragma once

#include <string_view>

#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/tar/tar.h"

namespace qo::tar {

// Extracts every entry under its own name. Fails with "failed to read tar
// entry: " or "failed to extract %q: " and the cause.
Status ExtractAll(Source& in, fs::Fs& fsys);

// Extracts the entry named `prefix` to `dest` and those below "prefix/" to
// `dest` joined with the rest of their names; skips the others. Fails with
// "failed to read entry: " or "failed to extract %q to %q: ", and with
// "not found" when no entry was extracted.
Status ExtractTo(Source& in, fs::Fs& fsys, std::string_view prefix, std::string_view dest);

}  // namespace qo::tar
