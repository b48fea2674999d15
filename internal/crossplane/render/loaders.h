// Loading a render's inputs from YAML files.
//
//   auto xr = QO_TRY(LoadCompositeResource(fsys, "xr.yaml"));
//   auto observed = QO_TRY(LoadObservedResources(fsys, "observed/"));  // a file or a folder
//
// A file is a stream of YAML documents split at separator lines: a line
// whose first three characters are "---" and whose rest holds only blanks
// or a comment starting with "#". Any other text after "---" (a fourth "-"
// included) is an error. Lines keep one line feed each, without a carriage
// return before it; documents of no lines are skipped. A folder is read
// file by file in name order, taking only entries that are not folders and
// whose extension is exactly ".yaml" or ".yml"; sub-folders are not entered.
//
// Generic objects must carry a `kind` ("Object 'Kind' is missing in
// '<json>'"); typed ones (Composition, Secret) keep the fields they know and
// carry the others unread. Paths are read through the file system given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/crossplane/render/objects.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/json/json.h"

namespace qo::crossplane::render {

// The first YAML document of a file as a generic object.
Result<json::Value> LoadCompositeResource(fs::Fs& fsys, std::string_view path);
// The first YAML document of a file as a Composition of
// apiextensions.crossplane.io/v1 ("not a composition: %s/%s" otherwise).
Result<Composition> LoadComposition(fs::Fs& fsys, std::string_view path);
Result<std::vector<Secret>> LoadCredentials(fs::Fs& fsys, std::string_view path);
Result<std::vector<json::Value>> LoadObservedResources(fs::Fs& fsys, std::string_view path);
Result<std::vector<json::Value>> LoadRequiredResources(fs::Fs& fsys, std::string_view path);
// The raw documents of a file, or of a folder's YAML files one after another.
Result<std::vector<std::string>> LoadYAMLStream(fs::Fs& fsys, std::string_view path);
Result<std::vector<std::string>> LoadYAMLStreamFromFile(fs::Fs& fsys, std::string_view path);

// Splits a text into its documents as above; the error is "invalid Yaml
// document separator: %s" with the rest of the bad line, trimmed.
Result<std::vector<std::string>> SplitYAMLDocuments(std::string_view text);

// One YAML document as a generic object (JSON object with a kind).
Result<json::Value> DecodeObject(std::string_view yaml);

}  // namespace qo::crossplane::render
