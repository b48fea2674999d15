// Rearranging the modules of the Python data-model generator into one
// package tree, with their import lines rewritten to resolve there.
//
// The generator writes one package per input document below the source
// folder ("models/workdir"), mirroring dotted schema names as packages
// (io/k8s/api/apps/v1.py). Both passes write into the target folder
// ("sorted") and give every folder they fill an empty __init__.py.
#pragma once

#include <string_view>

#include "lib/errors/errors.h"
#include "lib/fs/fs.h"

namespace qo::schemas::python {

// After a run on CRD-derived documents: each module is moved to
// target/<group reversed>/<kind>/<version>.py, group and version read from
// the names of its folders ("example_org_v1alpha1_xbucket/org/example/
// v1alpha1.py" → "org/example/xbucket/v1alpha1.py"; no version gives
// "unknown.py"); the first Kubernetes meta module is kept at its own path.
Status PostTransformCRD(fs::Fs& fs, std::string_view source, std::string_view target);

// After a run on OpenAPI documents: only the Kubernetes (io/k8s) modules
// are kept, under their own names, each from the document that defines
// its group; the meta types move to apis/core/meta/v1.py.
Status PostTransformOpenAPI(fs::Fs& fs, std::string_view source, std::string_view target);

// Import lines of the Kubernetes meta package get as many leading dots as
// the module's depth below "sorted" needs.
Status AdjustImportsInFile(fs::Fs& fs, std::string_view path);
// "bool_aliased" and "int_aliased" become "bool" and "int".
Status FixAliasedTypesInFile(fs::Fs& fs, std::string_view path);
// Imports of apis.meta become apis.core.meta; inside the core meta module
// itself, relative imports climb one more level.
Status TransformMetaImportsInFile(fs::Fs& fs, std::string_view path);

}  // namespace qo::schemas::python
