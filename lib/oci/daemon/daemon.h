// Images held by a Docker engine, read the way `docker save` hands them out
// and written the way `docker load` takes them in.
//
//   auto ref = QO_TRY(name::ParseReference("registry.example.com/acme/base:v1-amd64"));
//   v1::ImagePtr img = QO_TRY(daemon::Image(ctx, ref));
//   QO_TRY(daemon::Write(ctx, tag, img));
//
// The engine's archive is streamed into a temporary file (in $TMPDIR, else
// /tmp) which the image reads its blobs from; the file is removed once the
// image is gone (images made from it keep it alive).
#pragma once

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/oci/name/name.h"
#include "lib/oci/v1/v1.h"

namespace qo::oci::daemon {

// The image `ref` names in the engine the environment points at (DOCKER_HOST
// and friends). Engine errors (an image it does not have, say) are returned
// as the engine reports them; ending `ctx` ends the transfer.
Result<v1::ImagePtr> Image(const ctx::Ctx& ctx, const name::Reference& ref);

// Loads `img` into the engine the environment points at, tagged `tag`
// (replacing what the tag named before). The image archive is streamed to
// the engine while it is written; nothing is staged on disk. Errors: the
// archive writer's, or the engine's refusal as it reports it.
Status Write(const ctx::Ctx& ctx, const name::Tag& tag, const v1::ImagePtr& img);

}  // namespace qo::oci::daemon
