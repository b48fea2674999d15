#include "internal/project/builder/builder.h"

namespace qo::project::builder {

struct IgnoreMatcher::Pattern {
  std::string text;
};

IgnoreMatcher::IgnoreMatcher(std::vector<Pattern> patterns) : patterns_(std::move(patterns)) {}
IgnoreMatcher::~IgnoreMatcher() = default;
IgnoreMatcher::IgnoreMatcher(IgnoreMatcher&&) noexcept = default;
IgnoreMatcher& IgnoreMatcher::operator=(IgnoreMatcher&&) noexcept = default;

int IgnoreMatcher::Decide(std::string_view, bool) const { return 0; }
bool IgnoreMatcher::Match(std::string_view path, bool is_dir) const { return Decide(path, is_dir) > 0; }

IgnoreMatcherPtr NewIgnoreMatcher(const std::vector<std::string>& patterns) {
  if (patterns.empty()) return nullptr;
  std::vector<IgnoreMatcher::Pattern> compiled;
  for (const auto& p : patterns) compiled.push_back({p});
  return std::make_shared<IgnoreMatcher>(std::move(compiled));
}

}  // namespace qo::project::builder
