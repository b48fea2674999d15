// The build output file: every package of one project build in a single
// image archive, in the layout `docker save` writes and `docker load`
// reads, each image under its tag.
//
//   QO_TRY(output::Write(ctx, "_output/demo.qopkg", images));
//   builder::ImageTagMap back = QO_TRY(output::Load("_output/demo.qopkg"));
//
// Images are streamed into the archive (layers compressed on all cores,
// never held whole) through a temporary file beside the target that is
// renamed over it once complete, so an interrupted or failed write leaves
// the previous file, or none, never half an archive. Images loaded back
// read their blobs from the file on demand.
#pragma once

#include <string>
#include <string_view>

#include "internal/project/builder/builder.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"

namespace qo::project::output {

// "<project name>.qopkg".
std::string FileName(std::string_view project_name);

// Writes `images` to `path` with the permissions 0666 less the process's
// file-creation mask. Tags are written in byte order, so equal builds give
// equal files. Errors: "failed to create output file %q: CAUSE", "failed to
// write package to file: CAUSE".
Status Write(const ctx::Ctx& ctx, const std::string& path, const builder::ImageTagMap& images);

// The images of the archive at `path` by their first tag (written in
// full, "registry/repository:tag"); images without tags are skipped.
// Errors: "failed to read package file manifest: CAUSE", "failed to parse
// image tag %q: CAUSE", "failed to load image %q from package: CAUSE".
Result<builder::ImageTagMap> Load(const std::string& path);

}  // namespace qo::project::output
