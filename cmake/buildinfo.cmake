# The build line the agent prints for --build-version. The revision is the
# commit checked out at configure time, or OX_REVISION where the source is
# no git checkout (the container image's build stage, whose build context
# leaves .git out, passes it); else it is 40 zeros.
set(OX_REVISION "" CACHE STRING "Revision to print when the source is no git checkout")
if(OX_REVISION AND NOT OX_REVISION MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "OX_REVISION must be a commit id in hexadecimal: ${OX_REVISION}")
endif()
execute_process(
  COMMAND git rev-parse HEAD
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  OUTPUT_VARIABLE OX_GIT_REVISION
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE _ox_git_rc)
if(NOT _ox_git_rc EQUAL 0 OR NOT OX_GIT_REVISION MATCHES "^[0-9a-f]+$")
  if(OX_REVISION)
    set(OX_GIT_REVISION "${OX_REVISION}")
  else()
    set(OX_GIT_REVISION "0000000000000000000000000000000000000000")
  endif()
endif()
string(TIMESTAMP OX_BUILD_DATE "%Y-%m-%d" UTC)
string(TOLOWER "${CMAKE_SYSTEM_NAME}" OX_TARGET_OS)
set(OX_TARGET_ARCH "${CMAKE_SYSTEM_PROCESSOR}")
if(OX_TARGET_ARCH MATCHES "^(x86_64|AMD64|amd64)$")
  set(OX_TARGET_ARCH "amd64")
elseif(OX_TARGET_ARCH MATCHES "^(aarch64|arm64)$")
  set(OX_TARGET_ARCH "arm64")
endif()
set(OX_COMPILER "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
