// Language model generators and the container runner they share.
//
// The schema manager hands every source's resources to each generator the
// project asked for. A generator reads CRDs/XRDs (`GenerateFromCRD`) or OpenAPI
// v3 documents (`GenerateFromOpenAPI`) from its input file system, which it
// must not change (several generators read one input at once), and returns a
// new file system whose paths are relative to the language folder
// `.qo/<language>`, with the models under `models`. A generator that finds
// nothing it can use returns no file system and no error.
//
// Generators that run a tool of another ecosystem (KCL, Python) do so through a
// `SchemaRunner`; the others ignore it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"

namespace qo::schemas {

// Options of one container run; see `DefaultGenerateOptions`.
struct GenerateOptions {
  std::string copy_to_path = "/data/input";     // where the input archive is unpacked before the start
  std::string copy_from_path = "/data/input";   // what is copied back after the tool has ended
  std::string work_directory = "/data/input";   // the tool's working directory
  std::map<std::string, std::string> volume_mounts;  // engine volume name -> container path
};

GenerateOptions DefaultGenerateOptions();

using GenerateOption = std::function<void(GenerateOptions&)>;
GenerateOption WithCopyToPath(std::string path);
GenerateOption WithCopyFromPath(std::string path);
GenerateOption WithWorkDirectory(std::string dir);
GenerateOption WithVolumeMount(std::string volume, std::string container_path);

// Runs a tool image over a file system: `fs` is packed under `base_path`,
// copied into a container of `image` running `command`, and what the tool
// leaves at the copy-back path is written back into `fs`.
// `symlink_base_path`, when not empty, is the folder on disk that symbolic
// links in `fs` resolve against; empty refuses symbolic links.
class SchemaRunner {
 public:
  virtual ~SchemaRunner() = default;
  virtual Status Generate(const ctx::Ctx& ctx, const fs::FsPtr& fs, std::string_view base_path,
                          std::string_view symlink_base_path, std::string_view image,
                          const std::vector<std::string>& command,
                          const std::vector<GenerateOption>& options = {}) const = 0;
};

// The Kubernetes API version names that the generators recognise in the
// names of generated files and folders: v1 to v10, and v1alpha1..v3alpha5,
// v1beta1..v3beta5. A word is a version name only when it equals one of
// them exactly (v11, v4beta1 and v1alpha6 are not).
const std::vector<std::string>& KnownAPIVersions();
bool IsKnownAPIVersion(std::string_view word);

// A language model generator.
class Interface {
 public:
  virtual ~Interface() = default;
  // Models from CRDs, XRDs and other YAML objects at any depth of `input`.
  // A null file system (and no error) means nothing usable was found.
  virtual Result<fs::FsPtr> GenerateFromCRD(const ctx::Ctx& ctx, const fs::FsPtr& input,
                                            const SchemaRunner& runner) const = 0;
  // Models from OpenAPI v3 documents in `input`.
  virtual Result<fs::FsPtr> GenerateFromOpenAPI(const ctx::Ctx& ctx, const fs::FsPtr& input,
                                                const SchemaRunner& runner) const = 0;
  // "go", "json", "kcl" or "python".
  virtual std::string Language() const = 0;
};

using GeneratorPtr = std::shared_ptr<const Interface>;

// The generators whose language is (exactly) one of `languages`, in the order
// of `generators`; every generator when `languages` is empty. Unknown names are
// ignored and repeated names do not repeat a generator.
std::vector<GeneratorPtr> Filter(const std::vector<GeneratorPtr>& generators,
                                 const std::vector<std::string>& languages);

}  // namespace qo::schemas
