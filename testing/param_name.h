// Names for the cases of parameterised tests, so that each has a readable
// name that stays the same from build to build and can be picked with
// `scripts/test -R NAME` (GoogleTest would otherwise print the parameter's
// bytes).
//
//   INSTANTIATE_TEST_SUITE_P(Shapes, ReaderTest, testing::Values(...),
//                            [](const auto& info) {
//                              return qo::testcase::ParamName(info.index, info.param.yaml);
//                            });
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qo::testcase {

// "<index>_<words>": the index keeps names unique, the letters and digits of
// `text` (runs of anything else become one "_", at most 40 characters) say
// what the case holds.
inline std::string ParamName(std::size_t index, std::string_view text) {
  std::string name = std::to_string(index);
  bool gap = true;
  for (char ch : text) {
    if (name.size() >= 40) break;
    bool word = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (word) {
      if (gap) name += '_';
      name += ch;
    }
    gap = !word;
  }
  return name;
}

}  // namespace qo::testcase
