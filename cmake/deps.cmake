# Third-party libraries, all from Debian packages (scripts/setup installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Protobuf REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(pugixml QUIET)

pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(GRPCXX REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(CMARKGFM REQUIRED IMPORTED_TARGET libcmark-gfm)

find_program(QO_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

# cpp-httplib: Debian ships the header with a compiled library; its
# pkg-config file carries the library and the feature macros it was built with.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
if(NOT TARGET qo_dep_httplib)
  add_library(qo_dep_httplib INTERFACE)
  target_link_libraries(qo_dep_httplib INTERFACE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
endif()

# cmark-gfm's extensions library has no pkg-config file.
find_library(CMARKGFM_EXT_LIB cmark-gfm-extensions REQUIRED)
if(NOT TARGET qo_dep_cmark)
  add_library(qo_dep_cmark INTERFACE)
  target_link_libraries(qo_dep_cmark INTERFACE PkgConfig::CMARKGFM ${CMARKGFM_EXT_LIB})
endif()

# qo links the C++ runtime statically (cmd/qo/CMakeLists.txt): a shared C++
# runtime costs every start about a megabyte of memory and its relocations.
# Every C++ library in qo is therefore linked from a static archive too, or
# the shared runtime would come back as its dependency. fmt: Debian ships no
# static library, so its compiled part is built here from the headers.
# Boost.URL: built here from its source header too (cmake/boost_url.cc says
# why).
if(NOT TARGET qo_dep_fmt)
  add_library(qo_dep_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt.cc)
  set_target_properties(qo_dep_fmt PROPERTIES POSITION_INDEPENDENT_CODE ON)
  # One section per function, as the shipped libraries (cmake/qo.cmake): the
  # start-up order (cmd/qo/CMakeLists.txt) moves fmt's functions one by one.
  target_compile_options(qo_dep_fmt PRIVATE -ffunction-sections)
  add_library(fmt::fmt ALIAS qo_dep_fmt)
  add_library(qo_dep_boost_url STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_url.cc)
  target_link_libraries(qo_dep_boost_url PUBLIC Boost::headers)
  set_target_properties(qo_dep_boost_url PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(qo_dep_boost_url PRIVATE -ffunction-sections)
  add_library(Boost::url ALIAS qo_dep_boost_url)
endif()

# pugixml, linked in from its static archive: the object-store listings are
# its only users, and a shared library would be mapped at every start.
find_library(QO_PUGIXML_STATIC NAMES libpugixml.a)
if(QO_PUGIXML_STATIC AND NOT TARGET qo_dep_pugixml)
  add_library(qo_dep_pugixml INTERFACE)
  target_link_libraries(qo_dep_pugixml INTERFACE ${QO_PUGIXML_STATIC})
endif()

# zlib, linked in from its static archive where there is one: the gzip
# streams of lib/tar reach commands of qo, and a shared libz would be
# mapped at every start.
find_library(QO_ZLIB_STATIC NAMES libz.a)
if(NOT TARGET qo_dep_zlib)
  add_library(qo_dep_zlib INTERFACE)
  if(QO_ZLIB_STATIC)
    target_link_libraries(qo_dep_zlib INTERFACE ${QO_ZLIB_STATIC})
    target_include_directories(qo_dep_zlib INTERFACE ${ZLIB_INCLUDE_DIRS})
  else()
    target_link_libraries(qo_dep_zlib INTERFACE ZLIB::ZLIB)
  endif()
endif()

# libcrypto and libcrypt, linked in from their static archives where there
# are some: the chart template functions (certificates, keys, bcrypt) reach
# the chart-installing commands of qo, and the shared libraries would be
# mapped at every start.
find_library(QO_CRYPTO_STATIC NAMES libcrypto.a)
if(NOT TARGET qo_dep_crypto)
  add_library(qo_dep_crypto INTERFACE)
  if(QO_CRYPTO_STATIC)
    target_link_libraries(qo_dep_crypto INTERFACE ${QO_CRYPTO_STATIC} ${CMAKE_DL_LIBS} Threads::Threads)
    target_include_directories(qo_dep_crypto INTERFACE ${OPENSSL_INCLUDE_DIR})
  else()
    target_link_libraries(qo_dep_crypto INTERFACE OpenSSL::Crypto)
  endif()
endif()
find_library(QO_CRYPT_STATIC NAMES libcrypt.a)
if(NOT TARGET qo_dep_crypt)
  add_library(qo_dep_crypt INTERFACE)
  if(QO_CRYPT_STATIC)
    target_link_libraries(qo_dep_crypt INTERFACE ${QO_CRYPT_STATIC})
  else()
    target_link_libraries(qo_dep_crypt INTERFACE crypt)
  endif()
endif()

# RE2, a C++ library, linked in from its static archive where there is one:
# the support-bundle redaction reaches commands of qo, and a shared libre2
# would map itself and the shared C++ runtime at every start.
find_library(QO_RE2_STATIC NAMES libre2.a)
if(NOT TARGET qo_dep_re2)
  add_library(qo_dep_re2 INTERFACE)
  if(QO_RE2_STATIC)
    target_include_directories(qo_dep_re2 INTERFACE ${RE2_INCLUDE_DIRS})
    target_link_libraries(qo_dep_re2 INTERFACE ${QO_RE2_STATIC} Threads::Threads)
  else()
    target_link_libraries(qo_dep_re2 INTERFACE PkgConfig::RE2)
  endif()
endif()

# protobuf and the gRPC runtime (without TLS: the render programs serve and
# call functions on loopback and in the Docker network only), C++ libraries,
# linked in from their static archives where there are some: qo-render
# links them with the C++ runtime linked in (cmd/qo/CMakeLists.txt), so a
# start maps the C libraries only instead of some fifty shared libraries,
# and gRPC's code is only touched by a render that serves a function. The
# archives' own dependencies come from grpc++_unsecure's pkg-config file
# (--static), each taken from its static archive where it has one, and the
# three it leaves out (it expects them as shared libraries).
pkg_check_modules(GRPCXX_UNSECURE IMPORTED_TARGET grpc++_unsecure)
find_library(QO_PROTOBUF_STATIC NAMES libprotobuf.a)
if(NOT TARGET qo_dep_protobuf)
  add_library(qo_dep_protobuf INTERFACE)
  if(QO_PROTOBUF_STATIC)
    target_link_libraries(qo_dep_protobuf INTERFACE ${QO_PROTOBUF_STATIC} qo_dep_zlib Threads::Threads)
    target_include_directories(qo_dep_protobuf INTERFACE ${Protobuf_INCLUDE_DIRS})
  else()
    target_link_libraries(qo_dep_protobuf INTERFACE protobuf::libprotobuf)
  endif()
endif()
if(NOT TARGET qo_dep_grpc)
  add_library(qo_dep_grpc INTERFACE)
  set(_qo_grpc_archives "")
  set(_qo_grpc_all_static TRUE)
  if(GRPCXX_UNSECURE_FOUND)
    set(_qo_grpc_libs ${GRPCXX_UNSECURE_STATIC_LIBRARIES} upb address_sorting cares)
    list(REMOVE_DUPLICATES _qo_grpc_libs)
    foreach(lib IN LISTS _qo_grpc_libs)
      if(lib STREQUAL "rt" OR lib STREQUAL "atomic" OR lib STREQUAL "m" OR lib STREQUAL "dl" OR lib STREQUAL "pthread")
        continue()
      endif()
      find_library(QO_GRPC_STATIC_${lib} NAMES lib${lib}.a HINTS ${GRPCXX_UNSECURE_STATIC_LIBRARY_DIRS})
      if(NOT QO_GRPC_STATIC_${lib})
        set(_qo_grpc_all_static FALSE)
      endif()
      list(APPEND _qo_grpc_archives ${QO_GRPC_STATIC_${lib}})
    endforeach()
  else()
    set(_qo_grpc_all_static FALSE)
  endif()
  # Whether protobuf and gRPC both come from archives: only then can a
  # program that uses them link the C++ runtime in (cmd/qo/CMakeLists.txt).
  if(_qo_grpc_all_static AND QO_PROTOBUF_STATIC)
    set(QO_RPC_STATIC TRUE CACHE INTERNAL "")
  else()
    set(QO_RPC_STATIC FALSE CACHE INTERNAL "")
  endif()
  if(_qo_grpc_all_static)
    # The archives refer to each other in both directions: one group.
    target_link_libraries(qo_dep_grpc INTERFACE "-Wl,--start-group" ${_qo_grpc_archives} "-Wl,--end-group"
                          qo_dep_re2 qo_dep_zlib Threads::Threads)
    target_include_directories(qo_dep_grpc INTERFACE ${GRPCXX_UNSECURE_INCLUDE_DIRS})
  else()
    target_link_libraries(qo_dep_grpc INTERFACE PkgConfig::GRPCXX)
  endif()
endif()
