# The documents that spell the version out must spell project(VERSION):
# the README, the man pages and the top entry of the Debian changelog. The
# programs take it from the generated tolvar_version.h, so only these can
# fall behind. Run as
#   cmake -DVERSION=0.97 -DSOURCE_DIR=... -P cmake/check-version.cmake
if(NOT VERSION OR NOT SOURCE_DIR)
  message(FATAL_ERROR "check-version: give -DVERSION=... and -DSOURCE_DIR=...")
endif()

set(failures 0)
set(seen 0)

file(GLOB pages "${SOURCE_DIR}/docs/man/*.[0-9]")
foreach(doc "${SOURCE_DIR}/README.md" ${pages})
  file(READ "${doc}" text)
  file(RELATIVE_PATH name "${SOURCE_DIR}" "${doc}")
  # The banner and log forms, and the name of the Debian package.
  string(REGEX MATCHALL "(Tolvar|TLVR)/2 [0-9]+\\.[0-9]+(\\.[0-9]+)*|tolvar_[0-9]+\\.[0-9]+(\\.[0-9]+)*-"
         found "${text}")
  foreach(spelt ${found})
    math(EXPR seen "${seen} + 1")
    string(REGEX REPLACE "^(Tolvar/2 |TLVR/2 |tolvar_)" "" number "${spelt}")
    string(REGEX REPLACE "-$" "" number "${number}")
    if(NOT number STREQUAL VERSION)
      message(SEND_ERROR "${name}: \"${spelt}\" is not version ${VERSION}")
      math(EXPR failures "${failures} + 1")
    endif()
  endforeach()
endforeach()

file(STRINGS "${SOURCE_DIR}/cmake/debian/changelog" top LIMIT_COUNT 1)
if(NOT top MATCHES "^tolvar \\(${VERSION}-[0-9]+\\) ")
  message(SEND_ERROR "cmake/debian/changelog begins \"${top}\", not an entry for ${VERSION}")
  math(EXPR failures "${failures} + 1")
endif()

if(seen EQUAL 0)
  message(SEND_ERROR "check-version: no version found in the README or the man pages")
  math(EXPR failures "${failures} + 1")
endif()
if(failures GREATER 0)
  message(FATAL_ERROR "check-version: ${failures} place(s) do not say ${VERSION}")
endif()
message(STATUS "check-version: ${seen} mentions and the changelog say ${VERSION}")
