# Shared build rules: warnings, one static library per layer, tests per
# component, and a translation unit per public header so each header compiles
# on its own against its own layer and the layers below it only.
#
# The layers, each a target, each depending only on those below it:
#   tarvik_metrics, tarvik_base   errors, log, assertions, arenas and pools,
#                                 fd and thread owners, io, configuration, counters
#   tarvik_websocket              the WebSocket layer
#   tarvik                        the HTTP server
#   backend_app                   the application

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

# tarvik_library(<name> EXPORT_NAME <n> [SOURCES ...] [HEADERS ...] [DEPS ...] [EXTERNAL ...])
#   SOURCES   files under src/ (default: all of them)
#   HEADERS   files under include/ this target owns (default: all of them)
#   DEPS      the tarvik layers it builds on
#   EXTERNAL  other libraries its headers need (fmt::fmt, ...)
# The target is installed and exported as tarvik::<EXPORT_NAME>.
function(tarvik_library name)
  cmake_parse_arguments(ARG "" "EXPORT_NAME" "SOURCES;HEADERS;DEPS;EXTERNAL" ${ARGN})
  set(root ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_SOURCES)
    list(TRANSFORM ARG_SOURCES PREPEND ${root}/src/ OUTPUT_VARIABLE srcs)
  else()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${root}/src/*.cpp)
  endif()
  if(ARG_HEADERS)
    set(headers ${ARG_HEADERS})
  else()
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${root}/include ${root}/include/*.hpp)
  endif()

  add_library(${name} STATIC ${srcs})
  add_library(tarvik::${ARG_EXPORT_NAME} ALIAS ${name})
  set_target_properties(${name} PROPERTIES EXPORT_NAME ${ARG_EXPORT_NAME})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${root}/include> $<INSTALL_INTERFACE:include>)
  target_compile_options(${name} PRIVATE ${TARVIK_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} ${ARG_EXTERNAL})

  set_property(GLOBAL APPEND PROPERTY TARVIK_LIBRARIES ${name})
  set_target_properties(${name} PROPERTIES
    TARVIK_ROOT ${root} TARVIK_HEADERS "${headers}" TARVIK_DEPS "${ARG_DEPS}" TARVIK_EXTERNAL "${ARG_EXTERNAL}")
endfunction()

# The layers a tarvik library builds on, itself included, lowest first.
function(_tarvik_layers_of name out)
  set(result)
  get_target_property(deps ${name} TARVIK_DEPS)
  foreach(d IN LISTS deps)
    _tarvik_layers_of(${d} below)
    list(APPEND result ${below})
  endforeach()
  list(APPEND result ${name})
  list(REMOVE_DUPLICATES result)
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Called once every library is defined. Every public header compiles on its
# own, seeing only the headers of its own layer and of the layers it builds
# on: each layer's headers are laid out in a folder of their own under the
# build tree, so a header that includes one of a higher layer fails here.
function(tarvik_header_checks)
  get_property(libs GLOBAL PROPERTY TARVIK_LIBRARIES)
  foreach(lib IN LISTS libs)
    get_target_property(root ${lib} TARVIK_ROOT)
    get_target_property(headers ${lib} TARVIK_HEADERS)
    set(stage ${PROJECT_BINARY_DIR}/headercheck/${lib}/include)
    file(REMOVE_RECURSE ${stage})
    foreach(h IN LISTS headers)
      get_filename_component(dir ${stage}/${h} DIRECTORY)
      file(MAKE_DIRECTORY ${dir})
      file(CREATE_LINK ${root}/include/${h} ${stage}/${h} SYMBOLIC)
    endforeach()
  endforeach()
  foreach(lib IN LISTS libs)
    get_target_property(headers ${lib} TARVIK_HEADERS)
    _tarvik_layers_of(${lib} layers)
    set(includes)
    set(external)
    foreach(l IN LISTS layers)
      list(APPEND includes ${PROJECT_BINARY_DIR}/headercheck/${l}/include)
      get_target_property(ext ${l} TARVIK_EXTERNAL)
      if(ext)
        list(APPEND external ${ext})
      endif()
    endforeach()
    set(check_srcs)
    foreach(h IN LISTS headers)
      string(MAKE_C_IDENTIFIER ${h} id)
      set(tu ${PROJECT_BINARY_DIR}/headercheck/${lib}/${id}.cpp)
      file(CONFIGURE OUTPUT ${tu} CONTENT "#include <${h}>\n")
      list(APPEND check_srcs ${tu})
    endforeach()
    if(check_srcs)
      add_library(${lib}_headercheck OBJECT ${check_srcs})
      target_include_directories(${lib}_headercheck PRIVATE ${includes})
      target_link_libraries(${lib}_headercheck PRIVATE ${external})
      target_compile_options(${lib}_headercheck PRIVATE ${TARVIK_WARNINGS})
    endif()
  endforeach()
endfunction()

# tarvik_tests(<lib> [TESTS <stem> ...] [EXCLUDE <stem> ...]): one test
# program per tests/<stem>.cpp (default: every tests/*_test.cpp but those
# excluded), linked with <lib>. The test's own source takes
# TARVIK_TEST_CXX_FLAGS last: the sanitizer presets build it at -O0, which
# compiles it several times faster, while the libraries under test keep
# their -O1.
function(tarvik_tests lib)
  if(NOT TARVIK_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "TESTS;EXCLUDE" ${ARGN})
  if(ARG_TESTS)
    list(TRANSFORM ARG_TESTS APPEND .cpp)
    list(TRANSFORM ARG_TESTS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/tests/ OUTPUT_VARIABLE tests)
  else()
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    foreach(x IN LISTS ARG_EXCLUDE)
      list(REMOVE_ITEM tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/${x}.cpp)
    endforeach()
  endif()
  separate_arguments(test_flags UNIX_COMMAND "${TARVIK_TEST_CXX_FLAGS}")
  foreach(t IN LISTS tests)
    get_filename_component(stem ${t} NAME_WE)
    set(exe ${lib}_${stem})
    add_executable(${exe} ${t})
    target_link_libraries(${exe} PRIVATE ${lib} tarvik_testing GTest::gtest GTest::gmock)
    target_compile_options(${exe} PRIVATE ${TARVIK_WARNINGS} ${test_flags})
    # The list is read when ctest starts; a sanitizer build on a busy machine
    # can take far longer than the default 5 s just to start, and a discovery
    # that times out fails the whole run. The bound only ends a hang.
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 600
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
