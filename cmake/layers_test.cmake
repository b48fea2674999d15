# Proves that qo_check_layers (cmake/layers.cmake) stops a configuration for
# each kind of wrong link and lets the right ones through, and that the
# include check (cmake/includes.cmake, beside it) fails on each kind of wrong
# include. A small project with one target per layer is written below WORK
# and configured once per link case; a case adds one link from the project's
# top folder. An include case plants one file (or link) in the project and
# runs the include check on it.
#
#   cmake -DQO_LAYERS=cmake/layers.cmake -DWORK=dir [-DGENERATOR=Ninja] -P cmake/layers_test.cmake

cmake_minimum_required(VERSION 3.25)

set(project "${WORK}/project")
file(REMOVE_RECURSE "${WORK}")

# folder | target | how it is made
set(targets
  "lib/a|lib_a|add_library(lib_a STATIC a.c)"
  "lib/b|lib_b|add_library(lib_b INTERFACE)"
  "proto/m|proto_m|add_library(proto_m STATIC m.c)"
  "sdk/s|sdk_s|add_library(sdk_s STATIC s.c)\ntarget_link_libraries(sdk_s PUBLIC lib_a proto_m)"
  "sdk/h|sdk_h|add_library(sdk_h INTERFACE)\ntarget_link_libraries(sdk_h INTERFACE lib_b)"
  "pkg/p|pkg_p|add_library(pkg_p STATIC p.c)\ntarget_link_libraries(pkg_p PUBLIC sdk_s PRIVATE lib_b)"
  "internal/i|internal_i|add_library(internal_i STATIC i.c)\ntarget_link_libraries(internal_i PUBLIC pkg_p ext)"
  "internal/i/itest|internal_i_itest|add_library(internal_i_itest STATIC t.c)\nset_property(TARGET internal_i_itest PROPERTY QO_TEST TRUE)\ntarget_link_libraries(internal_i_itest PUBLIC internal_i testing_t)"
  "internal/j/jtest|internal_j_jtest|add_library(internal_j_jtest STATIC t.c)\ntarget_link_libraries(internal_j_jtest PUBLIC internal_i)"
  "lib/latest|lib_latest|add_library(lib_latest STATIC l.c)"
  "cmd/c|cmd_c|add_executable(cmd_c c.c)\ntarget_link_libraries(cmd_c PRIVATE internal_i)"
  "testing/t|testing_t|add_library(testing_t STATIC t.c)\ntarget_link_libraries(testing_t PUBLIC cmd_lib)"
  "cmd/l|cmd_lib|add_library(cmd_lib STATIC l.c)\ntarget_link_libraries(cmd_lib PUBLIC internal_i)"
  "lib/a/u|lib_a_u|add_executable(lib_a_u u.c)\nset_property(TARGET lib_a_u PROPERTY QO_TEST TRUE)\ntarget_link_libraries(lib_a_u PRIVATE lib_a testing_t internal_i_itest cmd_lib)"
  "bench/x|bench_x|add_executable(bench_x x.c)\ntarget_link_libraries(bench_x PRIVATE testing_t cmd_lib)")

set(top "cmake_minimum_required(VERSION 3.25)\nproject(layers C)\ninclude(\"${QO_LAYERS}\")\n")
string(APPEND top "add_library(ext INTERFACE IMPORTED GLOBAL)\n")
foreach(entry IN LISTS targets)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 dir)
  list(GET entry 2 body)
  string(REGEX MATCH "[a-z]+\\.c" source "${body}")
  if(source)
    file(WRITE "${project}/${dir}/${source}" "int main(void) { return 0; }\n")
  endif()
  file(WRITE "${project}/${dir}/CMakeLists.txt" "${body}\n")
  string(APPEND top "add_subdirectory(${dir})\n")
endforeach()
string(APPEND top "if(BAD_LINK)\n  separate_arguments(link UNIX_COMMAND \"\${BAD_LINK}\")\n  target_link_libraries(\${link})\nendif()\n")
string(APPEND top "qo_check_layers(\${PROJECT_SOURCE_DIR})\n")
file(WRITE "${project}/CMakeLists.txt" "${top}")

# link added | the message expected, "" for a configuration that passes
set(cases
  "|"
  "lib_a PRIVATE internal_i|lib_a (lib) links internal_i (internal), a layer above it"
  "lib_a PUBLIC sdk_s|lib_a (lib) links sdk_s (sdk), a layer above it"
  "lib_b INTERFACE pkg_p|lib_b (lib) links pkg_p (pkg), a layer above it"
  "lib_a PRIVATE proto_m|lib_a (lib) links proto_m (proto), a layer above it"
  "sdk_s PRIVATE internal_i|sdk_s (sdk) links internal_i (internal), a layer above it"
  "sdk_h INTERFACE pkg_p|sdk_h (sdk) links pkg_p (pkg), a layer above it"
  "pkg_p PUBLIC internal_i|pkg_p (pkg) links internal_i (internal), a layer above it"
  "internal_i PRIVATE cmd_lib|internal_i (internal) links cmd_lib (cmd), a layer above it"
  "cmd_c PRIVATE testing_t|cmd_c (cmd) links the test code testing_t"
  "lib_a PRIVATE testing_t|lib_a (lib) links the test code testing_t"
  "internal_i PUBLIC internal_i_itest|internal_i (internal) links the test code internal_i_itest"
  "pkg_p PRIVATE bench_x|pkg_p (pkg) links the test code bench_x"
  "cmd_c PRIVATE lib_a_u|cmd_c (cmd) links the test code lib_a_u"
  "internal_i PRIVATE ext|"
  # Every way of making a link counts.
  "lib_a INTERFACE internal_i|lib_a (lib) links internal_i (internal), a layer above it"
  "sdk_s INTERFACE cmd_lib|sdk_s (sdk) links cmd_lib (cmd), a layer above it"
  "lib_a PRIVATE $<$<CONFIG:NoSuchConfig>:pkg_p>|lib_a (lib) links pkg_p (pkg), a layer above it"
  "lib_b INTERFACE $<BUILD_INTERFACE:sdk_s>|lib_b (lib) links sdk_s (sdk), a layer above it"
  "cmd_c PRIVATE $<$<BOOL:1>:$<LINK_ONLY:testing_t>>|cmd_c (cmd) links the test code testing_t"
  # A folder's name marks nothing: lib/latest and internal/j/jtest are
  # shipped code, checked as such and linked freely.
  "lib_latest PRIVATE internal_i|lib_latest (lib) links internal_i (internal), a layer above it"
  "internal_j_jtest PRIVATE testing_t|internal_j_jtest (internal) links the test code testing_t"
  "cmd_c PRIVATE lib_latest internal_j_jtest|")

# Counts one case in `passed` or `failures`: `want` is "" for a run that
# must succeed, else text its error must hold (spaces and line breaks are
# compared as one space).
function(_qo_expect case what rc err want)
  string(REGEX REPLACE "[ \n]+" " " err_flat "${err}")
  set(ok FALSE)
  if(want STREQUAL "")
    if(rc EQUAL 0)
      set(ok TRUE)
    else()
      message(SEND_ERROR "${case}: ${what} failed, want it to pass:\n${err}")
    endif()
  elseif(rc EQUAL 0)
    message(SEND_ERROR "${case}: ${what} passed, want it to fail with '${want}'")
  else()
    string(FIND "${err_flat}" "${want}" at)
    if(at EQUAL -1)
      message(SEND_ERROR "${case}: want '${want}' in the error, got:\n${err}")
    else()
      set(ok TRUE)
    endif()
  endif()
  if(ok)
    math(EXPR n "${passed} + 1")
    set(passed ${n} PARENT_SCOPE)
  else()
    math(EXPR n "${failures} + 1")
    set(failures ${n} PARENT_SCOPE)
  endif()
endfunction()

if(NOT GENERATOR)
  set(GENERATOR "Ninja")
endif()
set(failures 0)
set(passed 0)
set(n 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" c "${c}")
  list(GET c 0 link)
  list(GET c 1 want)
  math(EXPR n "${n} + 1")
  set(build "${WORK}/build-${n}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${project}" -B "${build}" -G "${GENERATOR}" "-DBAD_LINK=${link}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  _qo_expect("link '${link}'" "the configuration" ${rc} "${err}" "${want}")
endforeach()
# The include cases run on the first (clean) configuration's manifest.
# file planted | what it holds ("-> path": a link to that file) | the message
# expected, "" for a tree that passes
set(headers "internal/i/i.h" "internal/i/yaml.h" "internal/i/itest/t.h" "testing/t/t.h" "cmd/c/c.h" "sdk/s/s.h"
            "lib/a/a.h" "internal/j/jtest/j.h")
foreach(h IN LISTS headers)
  file(WRITE "${project}/${h}" "#pragma once\n")
endforeach()
set(include_cases
  "lib/a/ok.c|#include \"lib/a/a.h\"\n#include <stdio.h>\n#include \"a.h\"|"
  "lib/a/up.c|#include \"internal/i/i.h\"|lib/a/up.c (lib) includes internal/i/i.h (internal), a layer above it"
  "pkg/p/up.h|#include <cmd/c/c.h>|pkg/p/up.h (pkg) includes cmd/c/c.h (cmd), a layer above it"
  "sdk/s/s.c|  #  include \"internal/i/i.h\"|sdk/s/s.c (sdk) includes internal/i/i.h (internal), a layer above it"
  "cmd/c/t.c|#include \"testing/t/t.h\"|cmd/c/t.c (cmd) includes the test code testing/t/t.h"
  "internal/i/t.c|#include \"internal/i/itest/t.h\"|internal/i/t.c (internal) includes the test code internal/i/itest/t.h"
  "lib/latest/t.c|#include \"testing/t/t.h\"|lib/latest/t.c (lib) includes the test code testing/t/t.h"
  "internal/j/jtest/t.c|#include \"testing/t/t.h\"|internal/j/jtest/t.c (internal) includes the test code testing/t/t.h"
  # Test code includes anything.
  "lib/a/u/t.c|#include \"testing/t/t.h\"\n#include \"cmd/c/c.h\"|"
  "internal/i/itest/t.c|#include \"testing/t/t.h\"|"
  # Namesakes: <yaml.h> is the system's, "yaml.h" the file beside the
  # includer, and a name found nowhere of ours is not ours.
  "lib/a/events.c|#include <yaml.h>\n#include <i.h>\n#include \"i.h\"|"
  "internal/i/events.c|#include \"yaml.h\"|"
  # A link is judged by the file it leads to.
  "lib/a/alias.h|-> internal/i/i.h|"
  "lib/a/via.c|#include \"lib/a/alias.h\"|lib/a/via.c (lib) includes internal/i/i.h (internal), a layer above it")
get_filename_component(includes_check "${QO_LAYERS}" DIRECTORY)
set(includes_check "${includes_check}/includes.cmake")
set(planted "")
foreach(c IN LISTS include_cases)
  string(REPLACE "|" ";" c "${c}")
  list(GET c 0 file)
  list(GET c 1 body)
  list(GET c 2 want)
  if(body MATCHES "^-> (.*)$")
    file(CREATE_LINK "${project}/${CMAKE_MATCH_1}" "${project}/${file}" SYMBOLIC)
    list(APPEND planted "${project}/${file}")
    continue()
  endif()
  file(WRITE "${project}/${file}" "${body}\n")
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DROOT=${project}" "-DBINARY=${WORK}/build-1"
                          "-DMANIFEST=${WORK}/build-1/qo_layers.cmake" -P "${includes_check}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(REMOVE "${project}/${file}")
  _qo_expect("include in ${file}" "the check" ${rc} "${err}" "${want}")
endforeach()
if(planted)
  file(REMOVE ${planted})
endif()

message("${passed} passed, ${failures} failed")
if(failures GREATER 0)
  message(FATAL_ERROR "wrong links or includes not caught")
endif()
file(REMOVE_RECURSE "${WORK}")
