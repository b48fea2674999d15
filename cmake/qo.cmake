# Target helpers. Library names follow the folder path with '/' replaced by
# '_' (lib/kube/kubeconfig -> lib_kube_kubeconfig); code includes headers by
# their path from the repository root ("lib/errors/errors.h").

set(QO_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(QO_WERROR)
  list(APPEND QO_WARNINGS -Werror)
endif()

function(_qo_common target)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${target} PRIVATE ${QO_WARNINGS})
endfunction()

# qo_library(NAME SRCS a.cc b.cc DEPS lib_x fmt::fmt [TEST_SUPPORT])
# A library with no sources becomes an INTERFACE library (headers only).
# TEST_SUPPORT marks a library only tests use (fixtures, fakes beside the code
# they fake): it may link test code, and nothing shipped may link it or
# include its headers (cmake/layers.cmake).
function(qo_library name)
  cmake_parse_arguments(A "TEST_SUPPORT" "" "SRCS;DEPS;PRIVATE_DEPS" ${ARGN})
  if(A_SRCS)
    add_library(${name} STATIC ${A_SRCS})
    # One section per function, so that the link can place exactly the
    # functions a start of qo runs first and together (cmd/qo/startup.order);
    # an object compiled in one piece would move whole.
    if(NOT name MATCHES "^testing")
      target_compile_options(${name} PRIVATE -ffunction-sections)
    endif()
    _qo_common(${name})
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
  if(A_TEST_SUPPORT)
    set_property(TARGET ${name} PROPERTY QO_TEST TRUE)
  endif()
endfunction()

# qo_test(NAME SRCS a_test.cc DEPS lib_x [LABELS l] [SERIAL] [ONE_PROCESS] [RUNS_QO])
# A GoogleTest binary whose cases CTest discovers before running them.
# ONE_PROCESS runs the whole binary as one CTest test instead, so that a
# fixture shared by its cases (a started daemon, say) starts only once.
# Tests that link testing_cmdtest (or say RUNS_QO) depend on the qo target.
# The source folder is exported as QO_TEST_SRCDIR and the build's qo binary
# as QO_BIN for command tests.
function(qo_test name)
  cmake_parse_arguments(A "SERIAL;ONE_PROCESS;RUNS_QO" "TIMEOUT" "SRCS;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SRCS} ${PROJECT_SOURCE_DIR}/cmake/test_env.cc)
  _qo_common(${name})
  # Test code for the layer check (cmake/layers.cmake).
  set_property(TARGET ${name} PROPERTY QO_TEST TRUE)
  target_link_libraries(${name} PRIVATE ${A_DEPS} testing_matchers GTest::gtest GTest::gmock GTest::gtest_main)
  # A test that runs qo (through testing/cmdtest) is built after qo, so that
  # building one test never leaves it running a stale binary.
  if("testing_cmdtest" IN_LIST A_DEPS OR A_RUNS_QO)
    add_dependencies(${name} qo)
  endif()
  # ENVIRONMENT below reaches discovered tests with its first entry only; the
  # compiled-in defaults make all three paths available to every test.
  target_compile_definitions(${name} PRIVATE QO_TEST_QO_BIN="$<TARGET_FILE:qo>"
                             QO_TEST_SRCDIR_PATH="${CMAKE_CURRENT_SOURCE_DIR}"
                             QO_TEST_SOURCE_ROOT="${PROJECT_SOURCE_DIR}")
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # The variables are set by running each test through `env`: test discovery
  # splits a several-variable ENVIRONMENT property into separate words, so
  # only the first variable would arrive.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "env;QO_TEST_SRCDIR=${CMAKE_CURRENT_SOURCE_DIR};QO_BIN=$<TARGET_FILE:qo>;QO_SOURCE_ROOT=${PROJECT_SOURCE_DIR}")
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  if(A_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(A_ONE_PROCESS)
    # add_test does not expand the emulator's generator expressions, so the
    # variables are passed the same way here, through `env`.
    add_test(NAME ${name} COMMAND env "QO_TEST_SRCDIR=${CMAKE_CURRENT_SOURCE_DIR}" "QO_BIN=$<TARGET_FILE:qo>"
             "QO_SOURCE_ROOT=${PROJECT_SOURCE_DIR}" $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES ${props})
  else()
    # NO_PRETTY_VALUES: a parameterised case is named by its suite's name
    # generator (testing/param_name.h), never by the parameter's printed bytes.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${name}."
                         NO_PRETTY_VALUES PROPERTIES ${props})
  endif()
endfunction()

# qo_benchmark(NAME SRCS a_bench.cc DEPS lib_x): a Google Benchmark binary,
# built with everything else and run by bench/run, never by CTest.
function(qo_benchmark name)
  cmake_parse_arguments(A "" "" "SRCS;DEPS" ${ARGN})
  if(NOT TARGET benchmark::benchmark)
    return()
  endif()
  add_executable(${name} ${A_SRCS})
  _qo_common(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# qo_embed(NAME BASE dir FILES f1 f2 ...)   (FILES relative to the current folder)
# Compiles files into the binary. Generates a library NAME whose header
# "embed/NAME.h" declares `const qo::embed::Bundle& NAME();` listing the files
# by their path relative to BASE, sorted. The bytes are pulled in with the
# assembler's .incbin, so large files cost nothing at configure time.
function(qo_embed name)
  cmake_parse_arguments(A "" "BASE" "FILES" ${ARGN})
  if(NOT A_BASE)
    set(A_BASE ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(out_dir ${PROJECT_BINARY_DIR}/embed)
  file(MAKE_DIRECTORY ${out_dir})
  set(abs_files "")
  set(rel_files "")
  foreach(f IN LISTS A_FILES)
    get_filename_component(abs "${f}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${A_BASE} ${abs})
    list(APPEND abs_files ${abs})
    list(APPEND rel_files ${rel})
  endforeach()
  # Sort by relative path, keeping the pairs together.
  set(pairs "")
  list(LENGTH rel_files n)
  if(n GREATER 0)
    math(EXPR last "${n} - 1")
    foreach(i RANGE ${last})
      list(GET rel_files ${i} r)
      list(GET abs_files ${i} a)
      list(APPEND pairs "${r}|${a}")
    endforeach()
    list(SORT pairs)
  endif()
  set(asm "")
  set(table "")
  set(i 0)
  foreach(p IN LISTS pairs)
    string(REPLACE "|" ";" pr "${p}")
    list(GET pr 0 r)
    list(GET pr 1 a)
    string(APPEND asm "  \".section .rodata\\n.balign 16\\n.globl qo_embed_${name}_${i}_begin\\nqo_embed_${name}_${i}_begin:\\n.incbin \\\"${a}\\\"\\n.globl qo_embed_${name}_${i}_end\\nqo_embed_${name}_${i}_end:\\n.byte 0\\n.previous\\n\"\n")
    string(APPEND decls "extern \"C\" const char qo_embed_${name}_${i}_begin[];\nextern \"C\" const char qo_embed_${name}_${i}_end[];\n")
    string(APPEND table "    {\"${r}\", std::string_view(qo_embed_${name}_${i}_begin, static_cast<size_t>(qo_embed_${name}_${i}_end - qo_embed_${name}_${i}_begin))},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  set(src ${out_dir}/${name}.cc)
  set(hdr ${out_dir}/${name}.h)
  file(CONFIGURE OUTPUT ${hdr} CONTENT "// Generated by qo_embed. Do not edit.
#pragma once
#include \"lib/embed/embed.h\"
namespace qo::embed { const Bundle& ${name}(); }
" @ONLY)
  if(i EQUAL 0)
    set(asm_block "")
  else()
    set(asm_block "asm(\n${asm});")
  endif()
  file(CONFIGURE OUTPUT ${src} CONTENT "// Generated by qo_embed. Do not edit.
#include \"embed/${name}.h\"
${asm_block}
${decls}
namespace qo::embed {
const Bundle& ${name}() {
  static const File files[] = {
${table}    {\"\", std::string_view()},
  };
  static const Bundle bundle(std::span<const File>(files, sizeof(files) / sizeof(files[0]) - 1));
  return bundle;
}
}  // namespace qo::embed
" @ONLY)
  add_library(${name} STATIC ${src})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  set_source_files_properties(${src} PROPERTIES OBJECT_DEPENDS "${abs_files}")
  target_link_libraries(${name} PUBLIC lib_embed)
endfunction()

# The absolute path of a .proto file of the current folder, its path in the
# repository and that path without ".proto" (where protoc writes its output).
function(_qo_proto_paths proto abs_var rel_var stem_var)
  get_filename_component(abs "${proto}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
  string(REGEX REPLACE "\\.proto$" "" stem "${rel}")
  set(${abs_var} "${abs}" PARENT_SCOPE)
  set(${rel_var} "${rel}" PARENT_SCOPE)
  set(${stem_var} "${stem}" PARENT_SCOPE)
endfunction()

# qo_proto(NAME PROTOS a.proto ... [GRPC])
# Compiles .proto files (paths relative to the repository's proto/ folder)
# into a library NAME; generated headers are included as "proto/<dir>/x.pb.h".
function(qo_proto name)
  cmake_parse_arguments(A "GRPC" "" "PROTOS" ${ARGN})
  set(proto_root ${PROJECT_SOURCE_DIR})
  set(out_root ${PROJECT_BINARY_DIR})
  set(srcs "")
  foreach(p IN LISTS A_PROTOS)
    _qo_proto_paths("${p}" abs rel stem)
    set(outs ${out_root}/${stem}.pb.cc ${out_root}/${stem}.pb.h)
    set(args --proto_path=${proto_root} --cpp_out=${out_root})
    if(A_GRPC)
      list(APPEND outs ${out_root}/${stem}.grpc.pb.cc ${out_root}/${stem}.grpc.pb.h)
      list(APPEND args --grpc_out=${out_root} --plugin=protoc-gen-grpc=${QO_GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(OUTPUT ${outs}
      COMMAND protobuf::protoc ${args} ${abs}
      DEPENDS ${abs} protobuf::protoc
      COMMENT "protoc ${rel}" VERBATIM)
    list(APPEND srcs ${out_root}/${stem}.pb.cc)
    if(A_GRPC)
      list(APPEND srcs ${out_root}/${stem}.grpc.pb.cc)
    endif()
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC qo_dep_protobuf)
  if(A_GRPC)
    target_link_libraries(${name} PUBLIC qo_dep_grpc)
  endif()
endfunction()

# qo_grpc_services(NAME PROTOS a.proto ... MESSAGES target)
# The gRPC service stubs of .proto files whose messages another qo_proto
# library (MESSAGES) already compiles, so that code that only needs the
# messages never links the RPC runtime.
function(qo_grpc_services name)
  cmake_parse_arguments(A "" "MESSAGES" "PROTOS" ${ARGN})
  set(proto_root ${PROJECT_SOURCE_DIR})
  set(out_root ${PROJECT_BINARY_DIR})
  set(srcs "")
  foreach(p IN LISTS A_PROTOS)
    _qo_proto_paths("${p}" abs rel stem)
    set(outs ${out_root}/${stem}.grpc.pb.cc ${out_root}/${stem}.grpc.pb.h)
    add_custom_command(OUTPUT ${outs}
      COMMAND protobuf::protoc --proto_path=${proto_root} --grpc_out=${out_root}
              --plugin=protoc-gen-grpc=${QO_GRPC_CPP_PLUGIN} ${abs}
      DEPENDS ${abs} protobuf::protoc
      COMMENT "protoc (gRPC services) ${rel}" VERBATIM)
    list(APPEND srcs ${out_root}/${stem}.grpc.pb.cc)
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC ${A_MESSAGES} PkgConfig::GRPCXX)
endfunction()
