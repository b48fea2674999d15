/*
 * Builds the values handed to a chart install. LoadParameters lays a parameters file over the
 * defaults; Parser::Parse applies the --set pairs to the values it was given, so pairs win over
 * the file when its result is passed on. Null pairs get a second step through SetNilAtPath.
 */
#include "internal/install/install.h"

#include <fstream>

#include "lib/chart/strvals.h"
#include "lib/yaml/reader.h"

namespace qo::install {

Result<Values> LoadParameters(Values defaults, const std::optional<std::string>& path,
                              std::string_view decode_failure) {
  if (!defaults.is_object()) defaults = Values::object();
  if (!path) return defaults;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return Fail(Wrap(New("open " + *path + ": no such file or directory"), kReadParametersFailure));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return Fail(Wrap(New("read " + *path + ": input/output error"), kReadParametersFailure));
  auto j = yaml::YAMLToJSON(text);
  if (!j) return Fail(Wrap(j.error(), decode_failure));
  if (j->is_null()) return defaults;
  if (!j->is_object()) {
    return Fail(Wrap(New("error unmarshaling JSON: json: the parameters are not an object"), decode_failure));
  }
  // Numbers arrive as floats, as a YAML-to-JSON decode gives them.
  chart::FloatNumbers(*j);
  // Shallow merge: a default a = {x: 1, y: 2} under a file with a = {z: 3} ends as a = {z: 3.0}.
  for (auto& [k, v] : j->items()) defaults[k] = v;
  return defaults;
}

void SetNilAtPath(Values& values, std::string_view key) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    parts.emplace_back(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  Values* cur = &values;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!cur->is_object()) return;
    auto it = cur->find(parts[i]);
    // For "a[0].b" the first part is "a[0]", which is no map key, so the value the chart library
    // parsed stays.
    if (it == cur->end() || !it->is_object()) return;
    cur = &*it;
  }
  if (!cur->is_object()) return;
  (*cur)[parts.back()] = nullptr;
}

Result<Values> Parser::Parse() {
  if (!values_.is_object()) values_ = Values::object();
  for (const auto& [key, value] : overrides_) {
    // Pairs run in key order, not command-line order. This step must come first: it creates the
    // maps that SetNilAtPath only walks.
    QO_TRY(chart::ParseInto(key + "=" + value, values_));
    if (value == "null" || value == "~") SetNilAtPath(values_, key);
  }
  return values_;
}

}  // namespace qo::install
