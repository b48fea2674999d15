// The flags that choose a render's engine. Kept apart from the engines
// themselves: the command tree of qo declares them without linking the RPC
// runtime the engines need.
#pragma once

#include <string>

#include "lib/cli/parser.h"

namespace qo::crossplane::render {

// The flags that choose the engine, embedded by the render commands.
struct EngineFlags {
  std::string CrossplaneVersion;
  std::string CrossplaneImage;
  std::string CrossplaneBinary;
  std::string CrossplaneDockerNetwork;

  static void Describe(cli::Schema<EngineFlags>& s) {
    s.Flag(&EngineFlags::CrossplaneVersion, "crossplane-version")
        .Placeholder("VERSION")
        .Help("Version of the Crossplane image to use for rendering. Defaults to the latest stable version.")
        .Xor("crossplane-selector");
    s.Flag(&EngineFlags::CrossplaneImage, "crossplane-image")
        .Placeholder("IMAGE")
        .Help("Override the full Crossplane Docker image reference for rendering.")
        .Xor("crossplane-selector");
    s.Flag(&EngineFlags::CrossplaneBinary, "crossplane-binary")
        .Placeholder("PATH")
        .Type("existingfile")
        .Help("Path to a local crossplane binary to use instead of Docker.")
        .Xor("crossplane-selector")
        .Xor("crossplane-docker");
    s.Flag(&EngineFlags::CrossplaneDockerNetwork, "crossplane-docker-network")
        .Help("The docker network to start the crossplane container in")
        .Xor("crossplane-docker");
  }
};

}  // namespace qo::crossplane::render
