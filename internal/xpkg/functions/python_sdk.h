// The Python SDK function builder: one build container in the Docker engine
// builds the project's wheel and installs it with its dependencies into one
// virtual environment per architecture; each environment becomes a layer on
// the Python runtime image of that architecture.
#pragma once

#include <memory>
#include <string>

#include "internal/xpkg/functions/functions.h"

namespace qo::xpkg::functions {

// The Docker volume that keeps pip's downloads between builds.
inline constexpr const char* kPipCacheVolume = "qo-python-sdk-pip-cache";

std::unique_ptr<Builder> NewPythonSDKBuilder(const BuilderSettings& settings, fs::FsPtr project_fs,
                                             std::string fn_path);

// "x86_64" for "amd64", "aarch64" for "arm64".
Result<std::string> PythonArchitecture(const std::string& arch);

}  // namespace qo::xpkg::functions
