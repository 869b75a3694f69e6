include(GNUInstallDirs)

install(TARGETS tolvar tolvar-mb RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(TOLVAR_MAN_PAGES
  ${PROJECT_SOURCE_DIR}/docs/man/tolvar.1
  ${PROJECT_SOURCE_DIR}/docs/man/tolvar-mb.1
  ${PROJECT_SOURCE_DIR}/docs/man/tolvar.cfg.5)
foreach(page ${TOLVAR_MAN_PAGES})
  get_filename_component(section ${page} LAST_EXT)
  string(SUBSTRING ${section} 1 -1 section)
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

# The example node runs from a copy of this folder (its paths are relative).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# cpack -G DEB: a package that installs under /usr and removes cleanly.
set(TOLVAR_PACKAGE_MAINTAINER "Tolvar maintainers <maintainers@tolvar.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_NAME tolvar)
set(CPACK_PACKAGE_VENDOR "Tolvar")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "FidoNet mail post-processor")
set(CPACK_PACKAGE_CONTACT ${TOLVAR_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The package's programs are stripped; a source install keeps the symbols
# and debugging information of its build type.
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TOLVAR_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The Debian revision: a package of upstream sources carries one, and its
# changelog is then changelog.Debian.gz. cmake/debian/changelog begins with
# this version (scripts/package-check compares them).
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# Compressed man pages, the copyright file and the Debian changelog go into
# the package only (cmake/debian-package.cmake, run over cpack's staging
# tree).
find_program(TOLVAR_GZIP gzip)
mark_as_advanced(TOLVAR_GZIP)
set(CPACK_TOLVAR_GZIP ${TOLVAR_GZIP})
set(CPACK_TOLVAR_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/cmake/debian)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian-package.cmake)
# The long description; cpack puts the summary line before it and indents
# it as the control file wants.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Tolvar runs after the tosser: it tests every message of the configured
message areas against an ordered list of masks over the sender, the
addressee, the subject and the attributes, and carries out each matching
mask's action: copy or move the message (plainly or as echomail), delete
it, bounce it to its sender, rewrite its header (also for a UUCP gateway),
append it to a text file, or touch a semaphore file.

It reads and writes *.MSG folders, Squish areas, Hudson message bases and
JAM areas, taking their locks so that it can share them with a tosser or an
editor. tolvar-mb lists, dumps and checks such areas without changing them.")
# The package's dependencies come from the programs' shared libraries when
# dpkg-shlibdeps (dpkg-dev) is there; otherwise they are stated.
find_program(TOLVAR_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(TOLVAR_DPKG_SHLIBDEPS)
if(TOLVAR_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12)")
endif()
include(CPack)
