/*
 * Turns a folder path into a dotted import path and picks an alias by joining ever more trailing
 * elements until one is free.
 */
#include "internal/kcl/kcl.h"

#include <algorithm>
#include <vector>

namespace qo::kcl {

std::pair<std::string, std::string> FormatKclImportPath(std::string_view path, AliasRegister& used) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  size_t at = p.find("models");
  if (at == std::string::npos) return {};
  std::string import_path = p.substr(at);
  std::replace(import_path.begin(), import_path.end(), '/', '.');
  std::replace(import_path.begin(), import_path.end(), '-', '_');

  // These views point into import_path, which must not change from here on.
  std::vector<std::string_view> parts;
  std::string_view rest(import_path);
  while (true) {
    size_t dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // Also keeps last(2) from counting below zero.
  if (parts.size() < 2) return {};

  auto last = [&](size_t n) {
    std::string out;
    for (size_t i = parts.size() - n; i < parts.size(); ++i) out.append(parts[i]);
    return out;
  };
  std::string alias = last(2);
  // With "corev1" taken, n = 3 gives "apicorev1"; the loop stops once all elements are used.
  for (size_t n = 3; used.contains(alias) && n <= parts.size(); ++n) alias = last(n);
  used.insert(alias);
  return {import_path, alias};
}

}  // namespace qo::kcl
