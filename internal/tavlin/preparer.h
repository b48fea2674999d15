// The first stage of an end-to-end test run: the manifest files of one test
// become the objects the step files are rendered from. Placeholders in each
// file's text are filled first: "${data.KEY}" from an optional data-source
// file (a YAML map of texts) and "${Rand.RFC1123Subdomain}" with a fresh
// name ("op-" and 8 lower-case letters or digits) for each occurrence.
// Objects annotated "vorel.morvane.io/manual-intervention" are dropped.
//
//   auto manifests = QO_TRY(tavlin::NewPreparer(paths, {tavlin::WithTestDirectory(dir)}).PrepareManifests());
//
// Preparing also empties the folder "case" of the test directory, where the
// later stages write their files (made with mode 0700).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "lib/kube/client.h"

namespace qo::tavlin {

inline constexpr std::string_view kManualInterventionAnnotation = "vorel.morvane.io/manual-intervention";

// One object ready for rendering.
struct Manifest {
  std::string FilePath;  // the file it came from, as the caller named it
  json::Value Object;
  std::string YAML;      // the object encoded again
};

// The object's annotations as texts (a null value reads as ""); none when
// any value is neither text nor null.
std::map<std::string, std::string> AnnotationsOf(const json::Value& object);
// The object's group, version and kind.
kube::GroupVersionKind GVKOf(const json::Value& object);

class Preparer;
using PreparerOption = std::function<void(Preparer&)>;

class Preparer {
 public:
  Status PrepareManifestsInto(std::vector<Manifest>& out);
  // Errors: "cannot clean directory %s", "cannot create directory %s",
  // "cannot inject variables" (wrapping "cannot read data source file",
  // "cannot prepare data source map", "cannot read %s"), "cannot decode
  // manifest".
  Result<std::vector<Manifest>> PrepareManifests();

  std::vector<std::string> test_file_paths;
  std::string data_source_path;
  std::string test_directory;
};

Preparer NewPreparer(std::vector<std::string> paths, const std::vector<PreparerOption>& options = {});
PreparerOption WithDataSource(std::string path);
PreparerOption WithTestDirectory(std::string dir);

// Fills the placeholders of one text: data keys first, then random names.
std::string FillPlaceholders(std::string text, const std::map<std::string, std::string>& data);

}  // namespace qo::tavlin
