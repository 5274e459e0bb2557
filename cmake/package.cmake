# SPDX-License-Identifier: ISC
# Installation and Debian packages, one per architecture, versioned by project().
include(GNUInstallDirs)
install(TARGETS wirepair RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES doc/wirepair.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Installed, not enabled. systemd looks a bare ExecStart name up only in its own fixed
# path, so the units name the prefix that the install uses, which for a package is the
# package's. They are written straight into the staging folder: an install that wrote
# into the build folder would race every other install or package build from it.
install(CODE "
  set(WIREPAIR_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  foreach(unit system/wirepair@.service user/wirepair.service)
    get_filename_component(name \${unit} NAME)
    file(READ \"${PROJECT_SOURCE_DIR}/systemd/\${name}.in\" text)
    string(CONFIGURE \"\${text}\" text @ONLY)
    set(dest \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/\${unit}\")
    message(STATUS \"Installing: \${dest}\")
    file(WRITE \"\${dest}\" \"\${text}\")
    # As file(INSTALL) would lay it, whatever the umask.
    if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.19)
      file(CHMOD \"\${dest}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${dest}\")
  endforeach()
")

# The licence in Debian's machine-readable form, and the changelog, both from the one source.
file(READ LICENSE license)
string(REGEX REPLACE "^Copyright[^\n]*\n\n" "" terms "${license}")
string(STRIP "${terms}" terms)
string(REPLACE "\n\n" "\n.\n" terms "${terms}")
string(REPLACE "\n" "\n " terms "${terms}")
file(WRITE ${CMAKE_BINARY_DIR}/copyright "\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: wirepair

Files: *
Copyright: 2026 the wirepair authors
License: ISC
 ${terms}
")
configure_file(cmake/changelog.in ${CMAKE_BINARY_DIR}/changelog @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/copyright ${CMAKE_BINARY_DIR}/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Last of the install rules: what was laid must be the list that uninstall and the tests read.
install(CODE "
  file(STRINGS \"${PROJECT_SOURCE_DIR}/cmake/installed.txt\" listed REGEX \"^[^#]\")
  set(laid)
  foreach(file \${CMAKE_INSTALL_MANIFEST_FILES})
    string(REGEX REPLACE \"^.*\${CMAKE_INSTALL_PREFIX}/\" \"\" file \"\${file}\")
    list(APPEND laid \${file})
  endforeach()
  list(SORT laid)
  list(SORT listed)
  if(NOT laid STREQUAL listed)
    message(FATAL_ERROR \"installed \${laid}, but cmake/installed.txt lists \${listed}\")
  endif()
")

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
else()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wirepair)
set(CPACK_PACKAGE_CONTACT "wirepair developers <wirepair@users.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "\
wirepair allocates two pseudo-terminals and relays every byte between them,
so that two programs that each expect a serial port (a device simulator and
its driver, a Modbus master and slave, a terminal and a board emulator) can
talk to each other on one machine. Both ends are raw 8-bit lines at 9600
baud; they can be published under two fixed paths as symbolic links.")
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/gzip-docs.cmake)
# dpkg-shlibdeps knows only the native libc; for the other, read the binary's symbol versions.
if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE STREQUAL amd64)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/libc-depends.cmake)
  set(CPACK_WIREPAIR_OBJDUMP ${CMAKE_OBJDUMP})
  set(CPACK_WIREPAIR_BINARY ${CMAKE_BINARY_DIR}/wirepair)
endif()
include(CPack)
