# ox_module(<name> SOURCES ... DEPS ...): one static library per module,
# linked as ox::<name>, with include paths rooted at src/ ("core/error.h").
function(ox_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(ox_${name} STATIC ${M_SOURCES})
  add_library(ox::${name} ALIAS ox_${name})
  target_include_directories(ox_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(ox_${name} PUBLIC ${M_DEPS})
endfunction()

# ox_test(<name> SOURCES ... DEPS ... [TSAN]): a GoogleTest binary beside
# its module, linked with the test-support library (tests/support). Tests
# marked TSAN are the only ones built in a ThreadSanitizer build, so
# `make tsan` stays quick and focused on the concurrent code.
function(ox_test name)
  cmake_parse_arguments(T "TSAN" "" "SOURCES;DEPS" ${ARGN})
  if((OX_TSAN AND NOT T_TSAN) OR OX_FUZZ OR OX_TSA)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} ox_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30
    PROPERTIES ENVIRONMENT "AWS_EC2_METADATA_DISABLED=true")
endfunction()
