# Run by cpack over its staging tree, after the install and before the
# .deb is made: what Debian wants of a package and a source install does
# not need. The man pages are compressed, and the copyright file and the
# Debian changelog are added to the documentation. gzip -n leaves out the
# file's name and time, so a page compresses to the same bytes at every
# build.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

if(NOT CPACK_TOLVAR_GZIP)
  message(FATAL_ERROR "debian-package: gzip was not found when the build was configured")
endif()

set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${root}/share/doc/${CPACK_PACKAGE_NAME}")
if(NOT IS_DIRECTORY "${doc}")
  message(FATAL_ERROR "debian-package: no ${doc} in the staging tree")
endif()

function(gzip_into source target)
  execute_process(COMMAND "${CPACK_TOLVAR_GZIP}" -9 -n -c "${source}"
                  OUTPUT_FILE "${target}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "debian-package: gzip of ${source} failed: ${status}")
  endif()
  file(CHMOD "${target}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

file(GLOB_RECURSE pages "${root}/share/man/man*/*")
foreach(page ${pages})
  if(NOT page MATCHES "\\.gz$")
    gzip_into("${page}" "${page}.gz")
    file(REMOVE "${page}")
  endif()
endforeach()

file(COPY "${CPACK_TOLVAR_DEBIAN_DIR}/copyright" DESTINATION "${doc}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
gzip_into("${CPACK_TOLVAR_DEBIAN_DIR}/changelog" "${doc}/changelog.Debian.gz")

# This package is not uploaded to Debian, so its first changelog entry
# closes no "intent to package" bug; lintian is told so.
set(overrides "${root}/share/lintian/overrides")
file(MAKE_DIRECTORY "${overrides}")
file(WRITE "${overrides}/${CPACK_PACKAGE_NAME}"
     "# Built from the upstream sources, not uploaded to Debian: no ITP bug to close.\n"
     "${CPACK_PACKAGE_NAME}: initial-upload-closes-no-bugs\n")
file(CHMOD "${overrides}/${CPACK_PACKAGE_NAME}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
