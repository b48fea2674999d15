// Registry credentials for pulls through the engine.
#pragma once

#include <string>
#include <string_view>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/oci/authn/authn.h"

namespace qo::docker {

// The registry host of an image reference as the reference parser reads it:
// "index.docker.io" for names without a registry ("alpine",
// "library/alpine", "docker.io/x/y"). Errors are the parser's.
Result<std::string> RegistryOfImage(std::string_view image);

// The X-Registry-Auth value for pulling `image`: the keychain's credentials
// for the image's registry (Docker Hub's key for images without one), with
// the server address the engine expects. Anonymous credentials give an
// encoded empty object.
Result<std::string> RegistryAuthFor(const ctx::Ctx& ctx, const authn::Keychain& keychain, std::string_view image);

}  // namespace qo::docker
