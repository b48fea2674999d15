// The dependency manager's link to the schema sources and the schema
// manager: API dependencies become schema sources, and packages and API
// dependencies get their language models generated into the project's
// `.qo` folder.
//
//   auto sources = models::NewSourceFactory(fetcher, project.spec->image_config);
//   auto generator = models::NewSchemaGenerator(project_fs, project);   // the project's languages
//   opts.push_back(dependency::WithSourceFactory(sources));
//   opts.push_back(dependency::WithSchemaGenerator(generator));
#pragma once

#include <memory>
#include <vector>

#include "internal/apideps/apideps.h"
#include "internal/dependency/dependency.h"
#include "internal/schemas/generator.h"
#include "internal/schemas/manager/manager.h"
#include "internal/xpkg/dep/resolver.h"
#include "lib/fs/fs.h"
#include "pkg/apis/project/v2alpha1/project.h"

namespace qo::dependency::models {

// Git, web and image API dependencies as schema sources. Images are pulled
// through `fetcher`, their references rewritten by `image_configs`.
std::shared_ptr<const apideps::SourceFactory> NewSourceFactory(
    std::shared_ptr<const xpkg::dep::Fetcher> fetcher, std::vector<project::v2alpha1::ImageConfig> image_configs);

// The four language generators in order: Go, JSON Schema, KCL, Python.
std::vector<schemas::GeneratorPtr> AllLanguages();

// The schema manager of the project whose folder `project_fs` is, over its
// `.qo` folder, with the generators of the project's schema languages (every
// available one when it names none) and a container runner that follows its
// image configs.
std::unique_ptr<schemas::manager::Manager> NewSchemaManager(fs::FsPtr project_fs,
                                                            const project::v2alpha1::Project& project);

// NewSchemaManager's manager as the dependency manager's schema generator.
std::shared_ptr<SchemaGenerator> NewSchemaGenerator(fs::FsPtr project_fs, const project::v2alpha1::Project& project);

}  // namespace qo::dependency::models
