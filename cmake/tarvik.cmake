# Shared build rules: warnings, one library per directory, tests per component,
# and a translation unit per public header so each header compiles on its own.

set(TARVIK_WARNINGS -Wall -Wextra -Wshadow=local -Wnon-virtual-dtor)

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
