# The third-party and standard headers nearly every file includes, parsed once per target when
# SORIMO_PCH is on (the sanitizer build, which gains most: at -O0 parsing is most of the work).
set(SORIMO_PCH_HEADERS <algorithm> <chrono> <filesystem> <functional> <map> <memory> <optional> <string>
    <string_view> <vector> <fmt/format.h> <nlohmann/json.hpp> <SQLiteCpp/SQLiteCpp.h>)

# sorimo_module(name folder LIBS ...): a static library from every .cpp of the folder except *_test.cpp
# and the Windows siblings *_win.cpp, which are built only by the Windows toolchain.
function(sorimo_module name folder)
  cmake_parse_arguments(M "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "_win\\.cpp$")
  if(srcs)
    add_library(sorimo_${name} STATIC ${srcs})
    target_include_directories(sorimo_${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(sorimo_${name} PUBLIC ${M_LIBS})
    if(SORIMO_PCH)
      target_precompile_headers(sorimo_${name} PRIVATE ${SORIMO_PCH_HEADERS})
    endif()
  else()
    add_library(sorimo_${name} INTERFACE)
    target_include_directories(sorimo_${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(sorimo_${name} INTERFACE ${M_LIBS})
  endif()
endfunction()

# sorimo_tests(name folder): one GoogleTest binary from the folder's *_test.cpp files.
function(sorimo_tests name folder)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(tests_${name} ${srcs})
  target_link_libraries(tests_${name} PRIVATE sorimo_web sorimo_fakes GTest::gmock GTest::gtest_main)
  target_compile_definitions(tests_${name} PRIVATE SORIMO_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(SORIMO_PCH)
    target_precompile_headers(tests_${name} PRIVATE ${SORIMO_PCH_HEADERS} <httplib.h> <gtest/gtest.h>)
  endif()
  gtest_discover_tests(tests_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "SORIMO_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()
