/*
 * Loads the golden blocks on construction and, in update mode, writes the produced ones back on
 * destruction.
 */
#include "sdk/apis/apitest/golden.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qo::apitest {

GoldenFile::GoldenFile(std::string path) {
  const char* dir = std::getenv("QO_TEST_SRCDIR");
  path_ = std::string(dir ? dir : ".") + "/" + path;
  const char* upd = std::getenv("QO_UPDATE_GOLDEN");
  update_ = upd != nullptr && std::string(upd) == "1";
  std::ifstream in(path_);
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.rfind("== ", 0) == 0) {
      name = line.substr(3);
    } else if (!name.empty()) {
      // Only the line right after a header is kept; clearing the name skips anything further up to
      // the next header.
      blocks_[name] = line;
      name.clear();
    }
  }
}

GoldenFile::~GoldenFile() {
  if (!update_) return;
  std::ofstream out(path_);
  for (const auto& [name, text] : produced_) out << "== " << name << "\n" << text << "\n";
}

}  // namespace qo::apitest
