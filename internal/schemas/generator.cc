/*
 * Makes option functions that edit a GenerateOptions in place, lists known version names and
 * selects generators by language. Each option owns a copy of its arguments, so it can outlive the
 * call that made it and be applied repeatedly. When several set the same field, the last one
 * applied wins, while mounts of different volumes add up.
 */
#include "internal/schemas/generator.h"

#include <algorithm>
#include <utility>

namespace qo::schemas {

GenerateOptions DefaultGenerateOptions() { return GenerateOptions{}; }

GenerateOption WithCopyToPath(std::string path) {
  return [path = std::move(path)](GenerateOptions& o) { o.copy_to_path = path; };
}

GenerateOption WithCopyFromPath(std::string path) {
  return [path = std::move(path)](GenerateOptions& o) { o.copy_from_path = path; };
}

GenerateOption WithWorkDirectory(std::string dir) {
  return [dir = std::move(dir)](GenerateOptions& o) { o.work_directory = dir; };
}

GenerateOption WithVolumeMount(std::string volume, std::string container_path) {
  return [volume = std::move(volume), container_path = std::move(container_path)](GenerateOptions& o) {
    o.volume_mounts[volume] = container_path;
  };
}

// Built on the first call and shared afterwards: 10 plain names plus 2 stages x 3 majors x 5
// numbers, 40 in all.
const std::vector<std::string>& KnownAPIVersions() {
  static const std::vector<std::string> versions = [] {
    std::vector<std::string> out;
    for (int i = 1; i <= 10; ++i) out.push_back("v" + std::to_string(i));
    for (const char* stage : {"alpha", "beta"}) {
      for (int major = 1; major <= 3; ++major) {
        for (int i = 1; i <= 5; ++i) out.push_back("v" + std::to_string(major) + stage + std::to_string(i));
      }
    }
    return out;
  }();
  return versions;
}

bool IsKnownAPIVersion(std::string_view word) {
  return std::ranges::find(KnownAPIVersions(), word) != KnownAPIVersions().end();
}

std::vector<GeneratorPtr> Filter(const std::vector<GeneratorPtr>& generators,
                                 const std::vector<std::string>& languages) {
  if (languages.empty()) return generators;
  std::vector<GeneratorPtr> out;
  for (const auto& g : generators) {
    // Looping over the generators, not the languages, keeps their order and avoids repeats.
    if (std::ranges::find(languages, g->Language()) != languages.end()) out.push_back(g);
  }
  return out;
}

}  // namespace qo::schemas
