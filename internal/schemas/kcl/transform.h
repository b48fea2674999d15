// Placing the files of the KCL importer into one folder per API group and
// version.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/fs/fs.h"

namespace qo::schemas::kcl {

// Reorders the importer's output below `source` ("models") into `target`
// ("sorted") of the same tree:
//   - kcl.mod and kcl.mod.lock are copied when present;
//   - the Kubernetes types below source/k8s are copied whole (a missing
//     folder is an error: "failed to copy k8s directory"), after the meta
//     types were made to accept any managedFields value;
//   - every other file is placed by its name alone: the "_"-separated pieces
//     before the first API version name are the group, reversed into folders,
//     the pieces after it joined (without "_" and "swagger") the file name,
//     so example_org_v1alpha1_x_bucket.k becomes target/org/example/v1alpha1/xbucket.k.
//     Files without a version name, or starting with one, are left out.
Status TransformStructureKcl(fs::Fs& fs, std::string_view source, std::string_view target);

// Copies every folder and file below `src` to the same relative path below
// `dst`.
Status CopyFolder(fs::Fs& fs, std::string_view src, std::string_view dst);

}  // namespace qo::schemas::kcl
