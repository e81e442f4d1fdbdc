# Shared build rules: warnings, one library per directory, tests per component,
# and a translation unit per public header so each header compiles on its own.

# The project's own code compiles clean under these with g++ and clang; with
# TARVIK_WERROR (every preset) a warning fails the build. Third-party headers
# come in as system headers and are not checked.
set(TARVIK_WARNINGS -Wall -Wextra -Wnon-virtual-dtor)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND TARVIK_WARNINGS -Wshadow=local)
endif()
if(TARVIK_WERROR)
  list(APPEND TARVIK_WARNINGS -Werror)
endif()

# tarvik_library(<name> [DEPS ...]): sources from src/, headers from include/.
function(tarvik_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_compile_options(${name} PRIVATE ${TARVIK_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})

  # Every public header compiles on its own.
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/include
       ${CMAKE_CURRENT_SOURCE_DIR}/include/*.hpp)
  set(check_srcs)
  foreach(h IN LISTS headers)
    string(MAKE_C_IDENTIFIER ${h} id)
    set(tu ${CMAKE_CURRENT_BINARY_DIR}/headercheck/${id}.cpp)
    file(CONFIGURE OUTPUT ${tu} CONTENT "#include <${h}>\n")
    list(APPEND check_srcs ${tu})
  endforeach()
  if(check_srcs)
    add_library(${name}_headercheck OBJECT ${check_srcs})
    target_include_directories(${name}_headercheck PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name}_headercheck PRIVATE ${ARG_DEPS})
    target_compile_options(${name}_headercheck PRIVATE ${TARVIK_WARNINGS})
  endif()
endfunction()

# tarvik_tests(<lib>): one test program per tests/<component>_test.cpp.
function(tarvik_tests lib)
  if(NOT TARVIK_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(t IN LISTS tests)
    get_filename_component(stem ${t} NAME_WE)
    set(exe ${lib}_${stem})
    add_executable(${exe} ${t})
    target_link_libraries(${exe} PRIVATE ${lib} tarvik_testing GTest::gtest GTest::gmock)
    target_compile_options(${exe} PRIVATE ${TARVIK_WARNINGS})
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "TARVIK_SOURCE_DIR=${PROJECT_SOURCE_DIR};TARVIK_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endforeach()
endfunction()

# tarvik_add_fuzzer(<name> SOURCES ... LIBRARIES ... CORPUS <dir> [DICT <file>]):
# a libFuzzer executable, built only with TARVIK_FUZZ (the `fuzz` preset, whose
# libraries carry -fsanitize=fuzzer-no-link). Each target also becomes a CTest
# test of that build that runs it for TARVIK_FUZZ_SECONDS on its committed
# corpus; new inputs and crash files go to a scratch directory in the build
# tree, never into the committed corpus.
function(tarvik_add_fuzzer name)
  if(NOT TARVIK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS;DICT" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT ARG_SOURCES OR NOT ARG_CORPUS)
    message(FATAL_ERROR "tarvik_add_fuzzer(${name}): SOURCES and CORPUS are required")
  endif()
  cmake_path(ABSOLUTE_PATH ARG_CORPUS BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES})
  target_compile_options(${name} PRIVATE ${TARVIK_WARNINGS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(dict "")
  if(ARG_DICT)
    cmake_path(ABSOLUTE_PATH ARG_DICT BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set(dict ${ARG_DICT})
  endif()
  add_test(NAME fuzz_${name}
           COMMAND ${PROJECT_SOURCE_DIR}/cmake/run_fuzzer $<TARGET_FILE:${name}> ${ARG_CORPUS}
                   ${CMAKE_CURRENT_BINARY_DIR}/${name}_scratch ${dict})
  # No TIMEOUT of its own: scripts/fuzz gives ctest one that fits the run time.
  set_tests_properties(fuzz_${name} PROPERTIES
    ENVIRONMENT "TARVIK_FUZZ_DEFAULT_SECONDS=${TARVIK_FUZZ_SECONDS}")
endfunction()
