// Boost.URL's compiled part, built into the program from its own source
// header (see the C++ runtime note in cmake/deps.cmake). One of its sources
// includes <iostream> without using it; under GCC 12 that header puts a
// static std::ios_base::Init into the library, whose construction at every
// start builds the standard streams and the classic locale: about 600 KB of
// memory for nothing. The header is skipped, its two parts are included.
#include <istream>
#include <ostream>
#define _GLIBCXX_IOSTREAM 1
#include <boost/url/src.hpp>
