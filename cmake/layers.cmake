# The layers, kept by the build: lib <- sdk <- pkg <- internal <- cmd.
#
#   qo_check_layers(${PROJECT_SOURCE_DIR})   # after every folder is added
#
# A target's layer is the first folder of its source folder below ROOT
# (lib/kube -> lib). Each layer may link its own and lower layers only;
# proto (the generated messages) sits between lib and sdk. Test code is a
# target marked so (property QO_TEST: every qo_test program, and a
# qo_library(... TEST_SUPPORT) such as internal/xpkg/xpkgtest) and anything
# below testing/ or bench/: it may link any layer, but nothing shipped may
# link it. A folder's name says nothing: lib/latest is shipped code.
#
# Every link counts, whichever way it is made: PRIVATE, PUBLIC and INTERFACE
# links of every kind of library, and the targets named anywhere inside a
# generator expression ($<$<CONFIG:Debug>:x>, $<LINK_ONLY:x>,
# $<BUILD_INTERFACE:x>), whether or not its condition holds in this build.
# Imported targets (third-party libraries) are not ours and are never
# checked. Configuration stops with one message per wrong link.
# QO_LAYER_EXCEPTIONS lists links ("from>to") let through while they are
# being removed.
#
# Includes are checked by cmake/includes.cmake (the test cmake_includes_test),
# on the files as they are when the tests run; qo_check_layers writes what it
# needs to know of the targets to QO_LAYER_MANIFEST (by default
# <build>/qo_layers.cmake).

set(_qo_layer_rank_lib 0)
set(_qo_layer_rank_proto 1)
set(_qo_layer_rank_sdk 2)
set(_qo_layer_rank_pkg 3)
set(_qo_layer_rank_internal 4)
set(_qo_layer_rank_cmd 5)

# Every target defined in `dir` and the folders below it, into `out`.
function(_qo_layer_targets dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _qo_layer_targets("${sub}" more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The layer of `target` ("lib", ..., "" for none) and whether it is test code.
function(_qo_layer_of root target layer_var test_var)
  get_target_property(dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH rel "${root}" "${dir}")
  set(layer "")
  set(is_test FALSE)
  if(NOT rel STREQUAL "" AND NOT rel MATCHES "^\\.\\.")
    string(REPLACE "/" ";" parts "${rel}")
    list(GET parts 0 first)
    if(DEFINED _qo_layer_rank_${first})
      set(layer ${first})
    elseif(first STREQUAL "testing" OR first STREQUAL "bench")
      set(is_test TRUE)
    endif()
  endif()
  get_target_property(marked ${target} QO_TEST)
  if(marked)
    set(is_test TRUE)
  endif()
  set(${layer_var} "${layer}" PARENT_SCOPE)
  set(${test_var} ${is_test} PARENT_SCOPE)
endfunction()

# The targets one entry of a link list names, into `out`: the entry itself,
# or for a generator expression every word in it that names a target.
# "x::@(directory)" (a link made from another folder) names x.
function(_qo_link_names item out)
  string(REGEX REPLACE "::@\\([^)]*\\)" "" item "${item}")
  if(NOT item MATCHES "\\$<")
    set(${out} "${item}" PARENT_SCOPE)
    return()
  endif()
  # Namespaced names (fmt::fmt) keep their "::" while the expression is cut
  # at its punctuation.
  string(REPLACE "::" "@QO@" words "${item}")
  string(REGEX REPLACE "[$<>:,]" ";" words "${words}")
  set(names "")
  foreach(word IN LISTS words)
    string(REPLACE "@QO@" "::" word "${word}")
    if(NOT word STREQUAL "" AND TARGET "${word}")
      list(APPEND names "${word}")
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

function(qo_check_layers root)
  _qo_layer_targets("${root}" targets)
  set(errors "")
  set(test_sources "")
  set(test_dirs "")
  set(shipped_dirs "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    _qo_layer_of("${root}" ${target} layer is_test)
    get_target_property(dir ${target} SOURCE_DIR)
    if(is_test)
      list(APPEND test_dirs "${dir}")
      get_target_property(sources ${target} SOURCES)
      foreach(source IN LISTS sources)
        if(NOT source MATCHES "\\$<")
          get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${dir}")
          list(APPEND test_sources "${source}")
        endif()
      endforeach()
    else()
      list(APPEND shipped_dirs "${dir}")
    endif()
    if(layer STREQUAL "" AND NOT is_test)
      continue()
    endif()
    set(links "")
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      if(type STREQUAL "INTERFACE_LIBRARY" AND property STREQUAL "LINK_LIBRARIES")
        continue()
      endif()
      get_target_property(some ${target} ${property})
      if(some)
        list(APPEND links ${some})
      endif()
    endforeach()
    set(seen "")
    foreach(item IN LISTS links)
      _qo_link_names("${item}" names)
      foreach(link IN LISTS names)
        if(NOT TARGET ${link})
          continue()
        endif()
        get_target_property(imported ${link} IMPORTED)
        get_target_property(aliased ${link} ALIASED_TARGET)
        if(imported)
          continue()
        endif()
        if(aliased)
          set(link ${aliased})
        endif()
        if(link IN_LIST seen OR "${target}>${link}" IN_LIST QO_LAYER_EXCEPTIONS)
          continue()
        endif()
        list(APPEND seen ${link})
        _qo_layer_of("${root}" ${link} dep_layer dep_is_test)
        if(dep_is_test AND NOT is_test)
          list(APPEND errors "${target} (${layer}) links the test code ${link}")
        elseif(NOT is_test AND NOT dep_layer STREQUAL "" AND
               _qo_layer_rank_${dep_layer} GREATER _qo_layer_rank_${layer})
          list(APPEND errors "${target} (${layer}) links ${link} (${dep_layer}), a layer above it")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(errors)
    list(JOIN errors "\n  " text)
    message(FATAL_ERROR "layers: lib <- sdk <- pkg <- internal <- cmd, and shipped code never links test code:\n  ${text}")
  endif()

  # What the include check needs: which files and folders are test code. A
  # folder is test code when every target in it is.
  list(REMOVE_DUPLICATES test_dirs)
  if(shipped_dirs)
    list(REMOVE_ITEM test_dirs ${shipped_dirs})
  endif()
  list(REMOVE_DUPLICATES test_sources)
  if(NOT QO_LAYER_MANIFEST)
    set(QO_LAYER_MANIFEST "${CMAKE_BINARY_DIR}/qo_layers.cmake")
  endif()
  file(CONFIGURE OUTPUT "${QO_LAYER_MANIFEST}" CONTENT
       "# Written by qo_check_layers (cmake/layers.cmake) for cmake/includes.cmake.\nset(QO_LAYER_TEST_DIRS \"@test_dirs@\")\nset(QO_LAYER_TEST_SOURCES \"@test_sources@\")\n"
       @ONLY)
endfunction()
