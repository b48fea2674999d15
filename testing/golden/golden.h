// Golden files: expected output kept beside a test.
//
//   ExpectGolden("testdata/golden/xbucket_v1.yaml", produced);
//
// Paths are relative to the test's source folder (QO_TEST_SRCDIR). Running
// the test with QO_UPDATE_GOLDEN=1 writes the produced text into the file
// (making its folder) instead of comparing; review the diff before
// committing it.
#pragma once

#include <string>
#include <string_view>

namespace qo::golden {

// True when QO_UPDATE_GOLDEN=1.
bool Updating();

// The absolute path of `path` below the test's source folder.
std::string SourcePath(std::string_view path);

// Compares `text` with the golden file `path` as a test expectation (a
// missing file is a failure naming it), or rewrites the file when updating.
void ExpectGolden(std::string_view path, std::string_view text);

}  // namespace qo::golden
