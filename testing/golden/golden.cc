/*
 * Resolves a golden file below the test's source folder and either compares it with the produced
 * text or, in update mode, replaces it.
 */
#include "testing/golden/golden.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace qo::golden {

// Only the exact value "1" counts; "true" or an empty value still compares.
bool Updating() {
  const char* v = std::getenv("QO_UPDATE_GOLDEN");
  return v != nullptr && std::string_view(v) == "1";
}

std::string SourcePath(std::string_view path) {
  // Without the variable, paths are taken from the current folder.
  const char* dir = std::getenv("QO_TEST_SRCDIR");
  return std::string(dir ? dir : ".") + "/" + std::string(path);
}

void ExpectGolden(std::string_view path, std::string_view text) {
  std::string full = SourcePath(path);
  if (Updating()) {
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) ADD_FAILURE() << "cannot write golden file " << full;
    return;
  }
  std::ifstream in(full, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "no golden file " << full << " (run with QO_UPDATE_GOLDEN=1 to write it)";
    // ADD_FAILURE does not leave the function; returning avoids a second failure from comparing
    // with nothing.
    return;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  EXPECT_EQ(buf.str(), text) << "golden file " << full << " differs (QO_UPDATE_GOLDEN=1 rewrites it)";
}

}  // namespace qo::golden
