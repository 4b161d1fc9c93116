# Test code (the tests, their support libraries and the sandbox) is built
# for a quick build rather than for speed: most of a test file's compile time
# goes into optimising and describing GoogleTest's expanded macros, and the
# tests mostly wait on sockets. -g1 keeps file and line in stack traces.
# Sanitizer builds keep their own optimisation level.
set(OX_TEST_COMPILE_OPTIONS "")
if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  set(OX_TEST_COMPILE_OPTIONS -O1 -g1)
elseif(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(OX_TEST_COMPILE_OPTIONS -g1)
endif()

# Precompiled headers: one per kind of code, compiled once by a host
# library and reused by every target of that kind (the flags of a host and
# its users must match, which is why test code has its own).
if(OX_PCH)
  add_library(ox_pch_library STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/empty.cpp)
  target_link_libraries(ox_pch_library PRIVATE fmt::fmt)
  target_precompile_headers(ox_pch_library PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/library.h)

  add_library(ox_pch_test STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/empty.cpp)
  target_link_libraries(ox_pch_test PRIVATE fmt::fmt nlohmann_json::nlohmann_json
    GTest::gtest GTest::gmock)
  target_compile_options(ox_pch_test PRIVATE ${OX_TEST_COMPILE_OPTIONS})
  target_precompile_headers(ox_pch_test PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/test.h)
endif()

# ox_test_code(<target>): builds <target> as test code (see above). Its
# files are compiled together (a unity build): they share their headers,
# and one file costs about half what its parts do, since GoogleTest's and
# GoogleMock's templates are instantiated and compiled once. A file that
# cannot join sets SKIP_UNITY_BUILD_INCLUSION with its reason.
function(ox_test_code target)
  target_compile_options(${target} PRIVATE ${OX_TEST_COMPILE_OPTIONS})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
  if(OX_PCH)
    # The header was compiled with its libraries' definitions (GoogleTest
    # passes its own as a compile option); a user that does not link them (a
    # support library, the sandbox) must still see the same ones, or the
    # compiler refuses the header.
    foreach(lib fmt::fmt nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
      target_compile_definitions(${target} PRIVATE
        $<TARGET_PROPERTY:${lib},INTERFACE_COMPILE_DEFINITIONS>)
      target_compile_options(${target} PRIVATE
        $<TARGET_PROPERTY:${lib},INTERFACE_COMPILE_OPTIONS>)
    endforeach()
    target_precompile_headers(${target} REUSE_FROM ox_pch_test)
  endif()
endfunction()

# ox_module(<name> SOURCES ... DEPS ...): one static library per module,
# linked as ox::<name>, with include paths rooted at src/ ("core/error.h").
function(ox_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(ox_${name} STATIC ${M_SOURCES})
  add_library(ox::${name} ALIAS ox_${name})
  target_include_directories(ox_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(ox_${name} PUBLIC ${M_DEPS})
  if(OX_PCH)
    target_precompile_headers(ox_${name} REUSE_FROM ox_pch_library)
  endif()
  if(OX_TSA)
    # The clang-tidy tree reads a module as one file (see OX_TSA).
    set_target_properties(ox_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  endif()
endfunction()

# ox_test(<name> SOURCES ... DEPS ... [TSAN]): a GoogleTest binary beside
# its module, linked with the test-support library (tests/support). Tests
# marked TSAN are the only ones built in a ThreadSanitizer build, so
# `make tsan` stays quick and focused on the concurrent code.
function(ox_test name)
  cmake_parse_arguments(T "TSAN" "" "SOURCES;DEPS" ${ARGN})
  if((OX_TSAN AND NOT T_TSAN) OR OX_FUZZ)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} ox_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  ox_test_code(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30
    PROPERTIES ENVIRONMENT "AWS_EC2_METADATA_DISABLED=true")
endfunction()
