// The toolchain images of each function language: base images of function
// images, schema generators, test runners, build and runtime images.
//
// The table is compiled into the program (images.yaml, one place for every
// registry host and repository name) and read once, on first use.
#pragma once

#include <map>
#include <string>

#include "lib/errors/errors.h"

namespace qo::language {

// A function language of the table: "go", "go-templating", "python", "kcl",
// "python-sdk".
using Language = std::string;
// The role of an image: "baseImage", "schemaImage", "testImage",
// "buildImage", "runtimeImage".
using ImageType = std::string;

inline constexpr std::string_view kGo = "go";
inline constexpr std::string_view kGoTemplating = "go-templating";
inline constexpr std::string_view kPython = "python";
inline constexpr std::string_view kKcl = "kcl";
inline constexpr std::string_view kPythonSDK = "python-sdk";

inline constexpr std::string_view kBaseImage = "baseImage";
inline constexpr std::string_view kSchemaImage = "schemaImage";
inline constexpr std::string_view kTestImage = "testImage";
inline constexpr std::string_view kBuildImage = "buildImage";
inline constexpr std::string_view kRuntimeImage = "runtimeImage";

using ImageTable = std::map<Language, std::map<ImageType, std::string>>;

// The whole table. The first call parses it (once, also under concurrent
// first calls); the result or the parse error is kept for every later call.
Result<const ImageTable*> Images();

// The image reference of a language's image type. Fails with
// "language %q not found" or "image type %q not found for language %q".
Result<std::string> Image(std::string_view language, std::string_view image_type);

namespace detail {
// Parses a table document (top-level key "languages").
Result<ImageTable> ParseImageTable(std::string_view yaml);
}  // namespace detail

}  // namespace qo::language
