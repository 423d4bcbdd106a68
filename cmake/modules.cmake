# sorimo_module(name folder LIBS ...): a static library from every .cpp of the folder except *_test.cpp,
# the Windows siblings *_win.cpp, which are built only by the Windows toolchain, and the GTK toolkit
# *_gtk.cpp, linked only into the programs that open a window (sorimo_gtk).
function(sorimo_module name folder)
  cmake_parse_arguments(M "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "_win\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "_gtk\\.cpp$")
  if(srcs)
    add_library(sorimo_${name} STATIC ${srcs})
    target_include_directories(sorimo_${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(sorimo_${name} PUBLIC ${M_LIBS})
    sorimo_unity(sorimo_${name})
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
  # The tests' own sources are compiled without optimisation: the code under test is the
  # libraries', optimised as in the program, and the optimiser took half of the time of compiling
  # the test sources (their assertion macros expand to a great deal of code) for no gain.
  if(SORIMO_TEST_SOURCES_O0)
    target_compile_options(tests_${name} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O0>)
  endif()
  sorimo_unity(tests_${name})
  gtest_discover_tests(tests_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "SORIMO_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()
