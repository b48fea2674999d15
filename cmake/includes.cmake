# The layers for includes: a shipped file of lib, proto, sdk, pkg, internal
# or cmd includes headers of its own and lower layers only, and never test
# code (testing/, bench/, the folders of test-support libraries, test
# programs' own files).
#
#   cmake -DROOT=src -DBINARY=build -DMANIFEST=build/qo_layers.cmake -P cmake/includes.cmake
#
# Each include is resolved the way the compiler finds it for our targets
# (cmake/qo.cmake gives each the source and the build folder as include
# folders): "x.h" first beside the including file, then below ROOT, then
# below BINARY; <x.h> below ROOT, then BINARY. What resolves nowhere is a
# system or third-party header and is not ours. The file found is judged by
# where it really is, links followed: <yaml.h> is libyaml's header, whatever
# file of ours shares its name. Headers made in BINARY count by their first
# folder there (build/proto/... is proto). MANIFEST, written by
# qo_check_layers (cmake/layers.cmake), says which folders and sources are
# test code. Fails with one line per wrong include.

cmake_minimum_required(VERSION 3.25)

set(_ranks lib proto sdk pkg internal cmd)
include("${MANIFEST}")

file(REAL_PATH "${ROOT}" root)
file(REAL_PATH "${BINARY}" binary)

# The layer of the file at real path `path` ("" when it has none) and
# whether it is test code.
function(_layer_of path layer_var test_var)
  set(layer "")
  set(is_test FALSE)
  string(FIND "${path}" "${binary}/" at_binary)
  string(FIND "${path}" "${root}/" at_root)
  if(at_binary EQUAL 0)
    file(RELATIVE_PATH rel "${binary}" "${path}")
    string(REGEX MATCH "^[^/]+" first "${rel}")
    if(first STREQUAL "proto")
      set(layer proto)
    endif()
  elseif(at_root EQUAL 0)
    file(RELATIVE_PATH rel "${root}" "${path}")
    string(REGEX MATCH "^[^/]+" first "${rel}")
    if(first IN_LIST _ranks)
      set(layer ${first})
    elseif(first STREQUAL "testing" OR first STREQUAL "bench")
      set(is_test TRUE)
    endif()
    get_filename_component(dir "${path}" DIRECTORY)
    if(dir IN_LIST QO_LAYER_TEST_DIRS OR path IN_LIST QO_LAYER_TEST_SOURCES)
      set(is_test TRUE)
    endif()
  endif()
  set(${layer_var} "${layer}" PARENT_SCOPE)
  set(${test_var} ${is_test} PARENT_SCOPE)
endfunction()

# The manifest names folders and files as CMake saw them; compare real paths.
set(_test_dirs "")
foreach(d IN LISTS QO_LAYER_TEST_DIRS)
  file(REAL_PATH "${d}" d)
  list(APPEND _test_dirs "${d}")
endforeach()
set(QO_LAYER_TEST_DIRS ${_test_dirs})
set(_test_sources "")
foreach(f IN LISTS QO_LAYER_TEST_SOURCES)
  if(EXISTS "${f}")
    file(REAL_PATH "${f}" f)
  endif()
  list(APPEND _test_sources "${f}")
endforeach()
set(QO_LAYER_TEST_SOURCES ${_test_sources})

set(globs "")
foreach(layer IN LISTS _ranks)
  list(APPEND globs "${root}/${layer}/*.h" "${root}/${layer}/*.cc" "${root}/${layer}/*.c")
endforeach()
file(GLOB_RECURSE files LIST_DIRECTORIES false ${globs})
list(SORT files)

list(LENGTH _ranks n)
math(EXPR last "${n} - 1")
foreach(i RANGE ${last})
  list(GET _ranks ${i} name)
  set(_rank_${name} ${i})
endforeach()

set(errors "")
set(checked 0)
foreach(file IN LISTS files)
  file(REAL_PATH "${file}" real)
  _layer_of("${real}" layer is_test)
  if(is_test OR layer STREQUAL "")
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  file(RELATIVE_PATH shown "${root}" "${file}")
  get_filename_component(here "${file}" DIRECTORY)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"]")
      continue()
    endif()
    set(kind "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    set(candidates "")
    if(kind STREQUAL "\"")
      list(APPEND candidates "${here}/${name}")
    endif()
    list(APPEND candidates "${root}/${name}" "${binary}/${name}")
    set(found "")
    foreach(c IN LISTS candidates)
      if(EXISTS "${c}" AND NOT IS_DIRECTORY "${c}")
        set(found "${c}")
        break()
      endif()
    endforeach()
    if(found STREQUAL "")
      continue()
    endif()
    file(REAL_PATH "${found}" target)
    _layer_of("${target}" dep_layer dep_is_test)
    string(FIND "${target}" "${binary}/" in_binary)
    if(in_binary EQUAL 0)
      file(RELATIVE_PATH dep_shown "${binary}" "${target}")
    else()
      file(RELATIVE_PATH dep_shown "${root}" "${target}")
    endif()
    if(dep_is_test)
      list(APPEND errors "${shown} (${layer}) includes the test code ${dep_shown}")
    elseif(NOT dep_layer STREQUAL "" AND _rank_${dep_layer} GREATER _rank_${layer})
      list(APPEND errors "${shown} (${layer}) includes ${dep_shown} (${dep_layer}), a layer above it")
    endif()
  endforeach()
endforeach()

if(errors)
  list(JOIN errors "\n  " text)
  message(FATAL_ERROR "includes: lib <- proto <- sdk <- pkg <- internal <- cmd, and shipped code never includes test code:\n  ${text}")
endif()
message("includes: ${checked} shipped files checked")
