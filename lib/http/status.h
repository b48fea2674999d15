// Standard HTTP status texts.
#pragma once

#include <string_view>

namespace qo::http {

// The reason phrase of a status code as Go's http.StatusText gives it
// ("Not Found" for 404), or the empty text for a code without one.
std::string_view StatusText(int code);

}  // namespace qo::http
