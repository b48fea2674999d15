/*
 * Builds a listing option that writes the page size into a prepared request's query.
 */
#include "sdk/service/common/common.h"

namespace qo::sdk::common {

// The closure keeps its own copy of size, and an AddQuery failure becomes the option's result.
ListOption WithSize(int size) {
  return [size](Request& req) { return AddQuery(req, {{"size", std::to_string(size)}}); };
}

}  // namespace qo::sdk::common
