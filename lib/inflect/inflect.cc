#include "lib/inflect/inflect.h"

#include <re2/re2.h>

#include <array>
#include <cctype>
#include <memory>
#include <utility>
#include <vector>

namespace qo::inflect {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

constexpr std::array<std::string_view, 10> kUncountable = {"equipment", "information", "rice",  "money", "species",
                                                           "series",    "fish",        "sheep", "jeans", "police"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kIrregular = {{
    {"person", "people"},
    {"woman", "women"},
    {"man", "men"},
    {"child", "children"},
    {"sex", "sexes"},
    {"move", "moves"},
    {"zombie", "zombies"},
}};

struct Rule {
  std::unique_ptr<RE2> pattern;
  std::string replacement;
};

// In the order they are tried: the first whose pattern matches the word's
// ending replaces it.
const std::vector<Rule>& Rules() {
  static const std::vector<Rule> rules = [] {
    const std::pair<std::string_view, std::string_view> table[] = {
        {"(quiz)$", "\\1zes"},
        {"^(oxen)$", "\\1"},
        {"^(ox)$", "\\1en"},
        {"^(m|l)ice$", "\\1ice"},
        {"^(m|l)ouse$", "\\1ice"},
        {"(matr|vert|ind)(?:ix|ex)$", "\\1ices"},
        {"(x|ch|ss|sh)$", "\\1es"},
        {"([^aeiouy]|qu)y$", "\\1ies"},
        {"(hive)$", "\\1s"},
        {"(?:([^f])fe|([lr])f)$", "\\1\\2ves"},
        {"sis$", "ses"},
        {"([ti])a$", "\\1a"},
        {"([ti])um$", "\\1a"},
        {"(buffal|tomat)o$", "\\1oes"},
        {"(bu)s$", "\\1ses"},
        {"(alias|status)$", "\\1es"},
        {"(octop|vir)i$", "\\1i"},
        {"(octop|vir)us$", "\\1i"},
        {"^(ax|test)is$", "\\1es"},
        {"s$", "s"},
        {"$", "s"},
    };
    std::vector<Rule> out;
    RE2::Options options;
    options.set_case_sensitive(false);
    for (const auto& [pattern, replacement] : table) {
      out.push_back({std::make_unique<RE2>(std::string(pattern), options), std::string(replacement)});
    }
    return out;
  }();
  return rules;
}

}  // namespace

std::string Pluralize(std::string_view word) {
  if (word.empty()) return "";
  std::string lower = Lower(word);
  for (std::string_view u : kUncountable) {
    if (lower == u) return std::string(word);
  }
  for (const auto& [singular, plural] : kIrregular) {
    if (!lower.ends_with(singular)) continue;
    size_t at = word.size() - singular.size();
    // "Salesman" ends with "man", "Human" too; only a whole word or a
    // compound whose last part starts upper-case ("SalesPerson") counts.
    bool whole = at == 0 || std::isupper(static_cast<unsigned char>(word[at]));
    if (!whole) continue;
    std::string out(word.substr(0, at));
    out += std::isupper(static_cast<unsigned char>(word[at])) ? static_cast<char>(std::toupper(plural[0])) : plural[0];
    out += plural.substr(1);
    return out;
  }
  std::string out(word);
  for (const Rule& rule : Rules()) {
    if (RE2::Replace(&out, *rule.pattern, rule.replacement)) return out;
  }
  return out;
}

}  // namespace qo::inflect
