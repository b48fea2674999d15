// TOML for the template functions toToml and fromToml, as data in JSON form.
//
//   std::string text = QO_TRY(EncodeToml(j));   // keys sorted, tables last
//   nlohmann::json data = QO_TRY(ParseToml(text));
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/errors/errors.h"

namespace qo::chart {

// A TOML document of `j`: in each table its plain keys first, sorted, then
// its tables and arrays of tables, sorted; nested tables indented two
// spaces a level; nulls left out; floats always with a point ("3.0").
// Anything but an object is written as a single value ("[1, 2]").
Result<std::string> EncodeToml(const nlohmann::json& j);

// The data of a TOML document: tables are objects, integers int64, floats
// double; date-times, dates and times keep their text.
Result<nlohmann::json> ParseToml(std::string_view text);

}  // namespace qo::chart
